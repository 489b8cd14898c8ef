#pragma once

#include "platform/foundation/Error.h"
#include "platform/os/Log.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// A user's defaults for one domain, kept as one JSON object in "<folder>/<domain>.json": each key
// holds a data value as a JSON string. Any number of processes share the file: every write
// replaces it atomically (a temporary file in the same folder, flushed, renamed over it, the
// folder flushed) while holding an advisory lock on "<folder>/.<domain>.lock", and a change is a
// read-modify-write under that lock, so writers never lose each other's changes.
class UserDefaults {
public:
    // The product's domain, shared by every plug-in instance and the studio.
    static constexpr std::string_view kStandardDomain = "com.marlowen.tolvane";

    UserDefaults(std::filesystem::path folder, std::string domain);

    // The standard domain in the product's configuration folder.
    static UserDefaults standardUserDefaults();
    // "$XDG_CONFIG_HOME/tolvane", or "$HOME/.config/tolvane" when that variable is unset, empty or
    // not an absolute path.
    static std::filesystem::path configurationFolder();

    const std::filesystem::path& folder() const { return folder_; }
    const std::filesystem::path& filePath() const { return file_; }

    // The data value under `key`; nothing when the file or the key does not exist, or when the
    // file cannot be read or parsed (then `error` says why). A value that a person stored by hand
    // as JSON other than a string reads as that JSON's text. Only a regular file is read, and
    // JSON nested deeper than kMaxJSONNesting or holding more than kMaxJSONValues values counts
    // as unreadable.
    std::optional<std::string> dataForKey(std::string_view key, Error* error = nullptr) const;

    // Stores `bytes`, which must be UTF-8 text, under `key`, keeping every other key as the text
    // it was read as. A file that a read would refuse (larger than kDefaultReadLimit, holding more
    // than kMaxJSONValues values, nested deeper than kMaxJSONNesting) is never written: that fails
    // and leaves the file as it was.
    std::optional<Error> setData(std::string_view key, std::string bytes);

    // What a read of the file found under the key.
    struct StoredData {
        std::optional<std::string> value;  // nothing when the file or the key does not exist
        // Where `modifyDataForKey` keeps an unusable file: a copy of one that was read, which goes
        // again when nothing is written over the file; or the file itself, renamed, when it was not
        // read (too large, not a regular file).
        std::optional<std::filesystem::path> movedAside;
        // Set when the file is there but cannot be used as it stands (not JSON, nested too deep,
        // too many values, not a regular file, too large): why. `value` is then what could still
        // be read of the key's value in it (possibly cut short); nothing is read of a file that is
        // not a regular file or is too large (the error is then in kUnusableFileDomain).
        std::optional<Error> unusable = std::nullopt;
    };

    // One read of the file without the lock, so it never waits for a writer: writers replace the
    // file by rename, so this finds one whole version of it. Nothing when the file could not be
    // read for a passing reason (then `error` says why).
    std::optional<StoredData> readDataForKey(std::string_view key, Error* error) const;

    // The change that `modifyDataForKey` applies: given what is stored, the value to store, or
    // nothing to leave the file untouched. It runs with the lock held, so it may also write files
    // of its own beside the store before the store is written.
    using DataChange = std::function<std::optional<std::string>(const StoredData& stored)>;

    // Reads the value, applies `change` and writes the result, all under the lock, which it waits
    // for as long as it takes or for at most `lockPatience` (see ExclusiveFileLock; `isLockBusy`
    // tells that failure apart). An unusable file is first kept aside as
    // "<domain>.unreadable-<time>.json" so that nothing in it is lost: one that was read stays the
    // store until the result is written in its place, so a write that fails leaves it there (and
    // no copy beside it); a log line says which. Returns the failure, if any; when the file could
    // not be read for another reason, or kept aside, `change` is not called.
    std::optional<Error> modifyDataForKey(std::string_view key, const DataChange& change,
                                          std::optional<std::chrono::milliseconds> lockPatience = std::nullopt);

private:
    // Logs what became of an unusable file kept aside for a change, and removes its copy again
    // when the store still holds what was copied.
    void settleAside(const StoredData& stored, const std::string& bytes, bool written, const std::optional<Error>& failure);

    std::filesystem::path folder_;
    std::string domain_;
    std::filesystem::path file_;
    OSLog log_;
};
