#include "panel/model/PresetStore.h"

#include "panel/model/PresetJSON.h"
#include "platform/foundation/DurableFile.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

namespace {

auto firstWithId(std::vector<StoredPreset>& presets, const std::string& id) {
    return std::find_if(presets.begin(), presets.end(), [&](const StoredPreset& p) { return p.id == id; });
}

DecodedPresets decodeStored(const UserDefaults::StoredData& stored, const std::vector<EffectRow>& effects) {
    return stored.value ? decodePresets(*stored.value, effects) : DecodedPresets{{}, 0, false, {}};
}

// Factory presets only when nothing readable was stored: a stored empty list is a choice.
bool needsSeeding(const DecodedPresets& decoded, const UserDefaults::StoredData& stored) {
    return decoded.presets.empty() && !(stored.value && decoded.complete());
}

std::vector<StoredPreset> listToKeep(DecodedPresets decoded, const UserDefaults::StoredData& stored,
                                     const std::vector<EffectRow>& effects) {
    return needsSeeding(decoded, stored) ? makeDefaultPresets(effects) : std::move(decoded.presets);
}

// A store that a load leaves as it is: nothing to seed, back up, repair or move aside.
bool isSound(const DecodedPresets& decoded, const UserDefaults::StoredData& stored) {
    return stored.value && !stored.unusable && decoded.complete();
}

constexpr std::chrono::milliseconds kTryOnce{0};

// What was wrong with stored presets that a load backed up, for a log line.
std::string unreadableListNote(std::size_t unreadable, bool isList, const std::string& problem) {
    if (!isList) return "The stored presets are not a JSON list (" + problem + ")";
    std::string note = std::to_string(unreadable) + (unreadable == 1 ? " stored preset entry" : " stored preset entries");
    note.append(" could not be read (").append(problem);
    if (unreadable > 1) note.append(", and ").append(std::to_string(unreadable - 1)).append(" more");
    return note.append(")");
}

// Whether a backup a log line would name is there (a link there counts, and is not followed).
bool isThere(const std::filesystem::path& path) {
    std::error_code unknown;  // a file that cannot be looked at is not named
    return std::filesystem::exists(std::filesystem::symlink_status(path, unknown));
}

}  // namespace

PresetStore::PresetStore(UserDefaults defaults, std::vector<EffectRow> effects)
    : defaults_(std::move(defaults)), effects_(std::move(effects)), log_("com.marlowen.Kessrin-VinylExtension", "PresetStore") {}

PresetStore::Result PresetStore::load() {
    Error readError;
    const auto stored = defaults_.readDataForKey(kDefaultsKey, &readError);
    if (!stored) {
        log_.error("The presets could not be read: " + readError.description());
        return {{}, std::move(readError)};
    }
    DecodedPresets decoded = decodeStored(*stored, effects_);
    if (isSound(decoded, *stored)) return {std::move(decoded.presets), std::nullopt};

    // Writing needs the lock, which is only tried: its holder may be stopped for good.
    Result written = change([](std::vector<StoredPreset>&) { return false; }, kTryOnce);
    if (!written.error || !isLockBusy(*written.error)) return written;
    log_.info("Another process holds the presets' lock, so the presets are shown as read, and seeding, repairing or "
              "moving aside what needs it is left to a later load");
    return {listToKeep(std::move(decoded), *stored, effects_), std::nullopt};
}

PresetStore::Result PresetStore::add(const StoredPreset& preset) {
    return save([&](std::vector<StoredPreset>& presets) {
        presets.push_back(preset);
        return true;
    });
}

PresetStore::Result PresetStore::overwrite(const StoredPreset& preset) {
    return save([&](std::vector<StoredPreset>& presets) {
        if (const auto found = firstWithId(presets, preset.id); found != presets.end()) *found = preset;
        else presets.push_back(preset);
        return true;
    });
}

PresetStore::Result PresetStore::remove(const std::string& id) {
    return save([&](std::vector<StoredPreset>& presets) {
        const auto found = firstWithId(presets, id);
        if (found == presets.end()) return false;
        presets.erase(found);
        return true;
    });
}

PresetStore::Result PresetStore::save(const ListChange& apply) {
    Result result = change(apply, kChangeLockPatience);
    if (result.error && isLockBusy(*result.error))
        log_.error("The presets could not be saved, since another process holds them locked: " +
                   result.error->description());
    return result;
}

PresetStore::Result PresetStore::change(const ListChange& apply, std::chrono::milliseconds lockPatience) {
    Result result;
    std::optional<std::vector<StoredPreset>> written;
    Damage damage;
    const auto changeStored = [&](const UserDefaults::StoredData& data) -> std::optional<std::string> {
        DecodedPresets decoded = decodeStored(data, effects_);
        if (data.movedAside) {
            // The whole file is kept aside already; what was readable in it is written back.
            damage.file = Damage::File{*data.unusable, *data.movedAside, decoded.presets.size()};
        } else if (data.value && !decoded.complete()) {
            // The bytes go aside before anything is written over them; without a backup, nothing is.
            Error backupFailure;
            auto backup = backUpUnreadable(*data.value, &backupFailure);
            if (!backup) {
                result.error = std::move(backupFailure);
                result.presets = std::move(decoded.presets);  // what the store holds, left as it is
                return std::nullopt;
            }
            damage.list = Damage::List{std::move(*backup), *data.value, decoded.unreadable, decoded.isList, decoded.problem};
        }
        const bool seed = needsSeeding(decoded, data);
        const bool sound = isSound(decoded, data);
        std::vector<StoredPreset> presets = listToKeep(std::move(decoded), data, effects_);
        if (!apply(presets) && !seed && sound) {
            result.presets = std::move(presets);  // what the store holds, left as it is
            return std::nullopt;
        }
        for (auto& preset : presets) preset = sanitizedPreset(std::move(preset), effects_);
        std::string bytes = encodePresets(presets, effects_);
        written = std::move(presets);
        return bytes;
    };
    auto failure = defaults_.modifyDataForKey(kDefaultsKey, changeStored, lockPatience);
    if (failure) {
        // A busy lock is the caller's to report: for a load it is no failure.
        if (!isLockBusy(*failure)) log_.error("The presets could not be saved: " + failure->description());
        result.error = std::move(failure);
        // Nothing was written, whether or not the store was read (its lock busy or not a regular
        // file, its file not to be kept aside, the write refused or failed): the caller keeps what
        // the store holds all the same.
        result.presets = listAfterFailedWrite(damage);
    } else if (written) {
        result.presets = std::move(*written);
    }
    if (damage.list) reportUnreadableList(*damage.list);
    if (damage.file) reportDamagedDefaults(*damage.file);
    return result;
}

std::vector<StoredPreset> PresetStore::listAfterFailedWrite(const Damage& damage) {
    const auto stored = defaults_.readDataForKey(kDefaultsKey, nullptr);
    if (!stored) return {};
    // A backup of bytes that the store still holds is a stray: nothing was written over them.
    if (damage.list && stored->value == damage.list->backedUp) {
        if (auto removal = removeFile(damage.list->backup))
            log_.error("A needless backup of the stored presets could not be removed: " + removal->description());
    }
    return listToKeep(decodeStored(*stored, effects_), *stored, effects_);
}

std::optional<std::filesystem::path> PresetStore::backUpUnreadable(const std::string& stored, Error* failure) {
    auto backup =
        createTimestampedFileDurably(defaults_.folder(), std::string(kDefaultsKey) + ".unreadable", "json", stored, failure);
    if (!backup)
        log_.error("Stored presets could not be read, and their backup failed, so they are left as they are: " +
                   failure->description());
    return backup;
}

void PresetStore::reportUnreadableList(const Damage::List& list) {
    const std::string what = unreadableListNote(list.unreadable, list.isList, list.problem);
    if (!isThere(list.backup)) {
        log_.error(what + "; the repaired list could not be written, so the store was left as it is");
        return;
    }
    const std::string backup = list.backup.string();
    log_.error(what + (list.isList ? "; the stored presets were copied to " + backup + " before the readable ones were kept"
                                   : "; they were copied to " + backup + ", and the factory presets took their place"));
}

void PresetStore::reportDamagedDefaults(const Damage::File& file) {
    const std::string aside = file.aside.string();
    // A file refused before any of it was read (too large, not a regular file) may hold any
    // number of complete presets: they are all in the file set aside.
    if (file.unusable.domain == kUnusableFileDomain) {
        log_.error("The defaults file holding the presets was not read (" + file.unusable.localizedDescription +
                   "); it was moved whole to " + aside +
                   ", and nothing in it was read, so the factory presets stand in for its presets");
        return;
    }
    const std::string kept = std::to_string(file.kept) + " complete presets in it";
    if (!isThere(file.aside)) {
        const std::string shown =
            file.kept > 0 ? "the " + kept + " are shown" : "no complete preset was left in it, so the factory presets are shown";
        log_.error("The defaults file holding the presets could not be read, and its repair could not be written, so it was "
                   "left as it is; " + shown);
        return;
    }
    const std::string outcome = file.kept > 0 ? kept + " were kept"
                                              : "no complete preset was left in it, so the factory presets replace them";
    log_.error("The defaults file holding the presets could not be read; it was moved to " + aside + ", and " + outcome);
}
