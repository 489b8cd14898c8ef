#include "platform/foundation/UserDefaults.h"

#include "platform/foundation/DurableFile.h"
#include "platform/foundation/JSONReading.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <utility>
#include <vector>

namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kErrorDomain = "UserDefaults";
constexpr int64_t kUnreadableFile = -1;
constexpr int64_t kNotText = -2;
constexpr int64_t kWouldBeUnreadable = -3;

Error unreadableFile(const std::filesystem::path& file, const std::string& why) {
    return Error{std::string(kErrorDomain), kUnreadableFile, file.string() + ": " + why};
}

bool isUnusable(const Error& error) { return error.domain == kUnusableFileDomain; }

// True when the file that `stored` found unusable was read: it is damaged, not too large to read
// nor something other than a regular file.
bool wasRead(const UserDefaults::StoredData& stored) { return stored.unusable && !isUnusable(*stored.unusable); }

// The file's text and its members, which a change writes back as they were read.
struct FileText {
    std::string bytes;
    std::vector<JSONMemberText> members;  // views into `bytes`; none when the file is unusable
};

std::optional<std::string> dataValue(const std::vector<JSONMemberText>& members, std::string_view key) {
    // The last member of that name counts, as for the parser.
    const auto found = std::find_if(members.rbegin(), members.rend(), [&](const JSONMemberText& m) { return m.isNamed(key); });
    if (found == members.rend()) return std::nullopt;
    if (found->value.starts_with('"')) return jsonStringCharacters(found->value);
    // Only this member's tree: the rest of the file is never built.
    const Json value = parseBoundedJSON<Json>(found->value);
    return value.is_discarded() ? std::string(found->value) : value.dump();
}

// One read of `file`: what it holds under `key`, with its text in `text`; nothing when it could
// not be read for a passing reason.
std::optional<UserDefaults::StoredData> readStored(const std::filesystem::path& file, std::string_view key, FileText& text,
                                                   Error* error) {
    UserDefaults::StoredData stored;
    Error readError;
    auto bytes = readWholeFile(file, &readError);
    if (!bytes) {
        if (readError.domain.empty()) return stored;  // no file yet
        if (!isUnusable(readError)) {
            if (error) *error = std::move(readError);
            return std::nullopt;
        }
        stored.unusable = std::move(readError);
        return stored;
    }
    text.bytes = std::move(*bytes);
    std::string why;
    auto members = boundedJSONObjectMembers(text.bytes, &why);
    if (!members) {
        stored.unusable = unreadableFile(file, why);
        stored.value = salvageObjectMember(text.bytes, key);
        return stored;
    }
    stored.value = dataValue(*members, key);
    text.members = std::move(*members);
    return stored;
}

// `text` as a JSON string, or nothing when it is not UTF-8.
std::optional<std::string> quoted(std::string text) {
    try {
        return Json(std::move(text)).dump();
    } catch (const Json::type_error&) {
        return std::nullopt;
    }
}

// The domain as the file holds it: two-space indentation, one key per line, a final line feed.
// Every other member goes back as the text it was read as, never re-indented nor its numbers
// reprinted, so a change never grows what it did not set. `key` keeps its first place (a repeated
// one is written once), or comes last when new.
std::string serialised(const std::vector<JSONMemberText>& members, std::string_view quotedKey, std::string_view key,
                       std::string_view quotedValue, std::size_t sizeHint) {
    std::string text = "{\n";
    text.reserve(sizeHint + quotedValue.size() + quotedKey.size() + 8);
    const auto append = [&](std::string_view name, std::string_view value) {
        if (text.size() > 2) text += ",\n";
        text.append("  ").append(name).append(": ").append(value);
    };
    bool placed = false;
    for (const auto& member : members) {
        const bool ours = member.isNamed(key);
        if (!ours) append(member.key, member.value);
        else if (!placed) append(member.key, quotedValue);
        placed = placed || ours;
    }
    if (!placed) append(quotedKey, quotedValue);
    text.append("\n}\n");
    return text;
}

// Refuses a text that a read would refuse, so that no write leaves a file the next read sets aside.
std::optional<Error> checkReadable(std::string_view text, const std::filesystem::path& file) {
    if (text.size() > kDefaultReadLimit)
        return Error{std::string(kErrorDomain), kWouldBeUnreadable,
                     file.string() + " would take " + std::to_string(text.size()) + " bytes, more than the " +
                         std::to_string(kDefaultReadLimit >> 20) + " MiB (" + std::to_string(kDefaultReadLimit) +
                         " bytes) it can hold, so nothing was written"};
    if (const JSONTextScan scan = scanJSONText(text); scan.refused())
        return Error{std::string(kErrorDomain), kWouldBeUnreadable,
                     file.string() + " would be unreadable (" + scan.refusal() + "), so nothing was written"};
    return std::nullopt;
}

// Writes the domain with `value` under `key`, unless a read would refuse the result.
std::optional<Error> writeDomain(const std::filesystem::path& file, const std::filesystem::path& temporary,
                                 const FileText& read, std::string_view key, std::string value) {
    const auto quotedKey = quoted(std::string(key));
    auto quotedValue = quoted(std::move(value));
    if (!quotedKey || !quotedValue)
        return Error{std::string(kErrorDomain), kNotText, "the data for \"" + std::string(key) + "\" is not UTF-8 text"};
    const std::string text = serialised(read.members, *quotedKey, key, *quotedValue, read.bytes.size());
    quotedValue.reset();
    if (auto refused = checkReadable(text, file)) return refused;
    return replaceFileDurably(file, temporary, text);
}

// Keeps an unusable file's bytes before anything is written over them: a file that was read is
// copied, so it stays the store until its repair is written in its place; one that was not read
// (too large, not a regular file) is renamed aside whole.
std::optional<std::filesystem::path> setAside(const std::filesystem::path& file, const std::string& stem,
                                              const UserDefaults::StoredData& stored, std::string_view bytes, Error* error) {
    if (wasRead(stored)) return createTimestampedFileDurably(file.parent_path(), stem, "json", bytes, error);
    return moveAsideTimestamped(file, stem, "json", error);
}

std::string unusableFileNote(const std::filesystem::path& file, const UserDefaults::StoredData& stored) {
    return "The defaults file " + file.string() + " could not be read (" + stored.unusable->localizedDescription + ")";
}

}  // namespace

UserDefaults::UserDefaults(std::filesystem::path folder, std::string domain)
    : folder_(std::move(folder)),
      domain_(std::move(domain)),
      file_(folder_ / (domain_ + ".json")),
      log_("com.marlowen.tolvane", "UserDefaults") {}

UserDefaults UserDefaults::standardUserDefaults() {
    return UserDefaults(configurationFolder(), std::string(kStandardDomain));
}

std::filesystem::path UserDefaults::configurationFolder() {
    // Relative paths in the variable are invalid and ignored, as the base-directory rules say.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg && std::filesystem::path(xdg).is_absolute())
        return std::filesystem::path(xdg) / "tolvane";
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home && *home ? home : "/") / ".config" / "tolvane";
}

std::optional<std::string> UserDefaults::dataForKey(std::string_view key, Error* error) const {
    auto stored = readDataForKey(key, error);
    if (!stored) return std::nullopt;
    if (stored->unusable) {
        if (error) *error = std::move(*stored->unusable);
        return std::nullopt;
    }
    return std::move(stored->value);
}

std::optional<UserDefaults::StoredData> UserDefaults::readDataForKey(std::string_view key, Error* error) const {
    FileText text;
    return readStored(file_, key, text, error);
}

std::optional<Error> UserDefaults::setData(std::string_view key, std::string bytes) {
    return modifyDataForKey(key, [&](const StoredData&) { return std::optional<std::string>(bytes); });
}

std::optional<Error> UserDefaults::modifyDataForKey(std::string_view key, const DataChange& change,
                                                   std::optional<std::chrono::milliseconds> lockPatience) {
    if (auto failure = createPrivateFolders(folder_)) return failure;
    Error error;
    const auto lock = ExclusiveFileLock::acquire(folder_ / ("." + domain_ + ".lock"), &error, lockPatience);
    if (!lock) return error;

    FileText text;
    auto stored = readStored(file_, key, text, &error);
    if (!stored) return error;
    if (stored->unusable) {
        stored->movedAside = setAside(file_, domain_ + ".unreadable", *stored, text.bytes, &error);
        if (!stored->movedAside) {
            log_.error(unusableFileNote(file_, *stored) + "; it could not be set aside, so it was left as it is: " +
                       error.description());
            return error;
        }
    }

    auto next = change(*stored);
    std::optional<Error> failure;
    if (next) failure = writeDomain(file_, folder_ / ("." + domain_ + ".json.tmp"), text, key, std::move(*next));
    if (stored->unusable) settleAside(*stored, text.bytes, next && !failure, failure);
    return failure;
}

void UserDefaults::settleAside(const StoredData& stored, const std::string& bytes, bool written,
                               const std::optional<Error>& failure) {
    // The copy is all that is left of the file once anything was written over it; while the
    // store still holds what was copied, the copy is only a stray.
    if (written || !wasRead(stored) || readWholeFile(file_, nullptr) != bytes) {
        log_.error(unusableFileNote(file_, stored) + "; it was moved to " + stored.movedAside->string());
        return;
    }
    if (auto removal = removeFile(*stored.movedAside))
        log_.error("A needless copy of the defaults file could not be removed: " + removal->description());
    log_.error(unusableFileNote(file_, stored) +
               (failure ? ", and its repaired version could not be written, so it was left as it is: " + failure->description()
                        : "; nothing was to be written, so it was left as it is"));
}
