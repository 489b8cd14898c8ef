#pragma once

#include "panel/model/EffectsTable.h"
#include "panel/model/StoredPreset.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/os/Log.h"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The user presets in the user defaults, under "TolvaneStudioUserPresets", shared by every panel
// in every process. Nothing a user stored is ever lost:
// - each change re-reads the stored list, applies itself by preset id and writes the result, all
//   under the defaults' lock, so panels never write over each other's presets;
// - a load reads without the lock (the store is replaced by rename, so it finds one whole list):
//   a process stopped while it holds the lock, such as a host frozen in a debugger, delays no
//   load. Only a load that must write (seed, repair, move a damaged file aside) tries the lock,
//   and when it is busy it shows the list as read and leaves the writing to a later load;
// - a change waits a few seconds at most for the lock, then fails as a failed write does;
// - an unreadable object costs only itself: the stored bytes are first copied into a backup file
//   beside the store (with a log line naming what is wrong), then the readable presets are kept;
// - a defaults file that cannot be read as a whole is kept aside by the defaults, and the
//   complete presets still in it are kept (the factory presets when there are none);
// - the factory presets are seeded only when nothing readable was stored (a stored empty list
//   stays empty);
// - a failed write is logged and leaves the caller with what the store still holds: a damaged
//   store stays in place, with no backup beside it, so the presets salvaged from it are shown
//   and a later load repairs it. A save that would make the file larger than a load reads whole
//   fails so too, before anything is written.
// Main thread only; each operation blocks for one read and at most one durable write, and a
// change for at most kChangeLockPatience before that.
class PresetStore {
public:
    static constexpr std::string_view kDefaultsKey = "TolvaneStudioUserPresets";
    // How long a change waits for another process's write; past it, that process is taken to be
    // stopped, and the change fails.
    static constexpr std::chrono::milliseconds kChangeLockPatience{3000};

    PresetStore(UserDefaults defaults, std::vector<EffectRow> effects);

    // The list after an operation: what the store holds, which includes the change unless the
    // write failed (then `error` says why).
    struct Result {
        std::vector<StoredPreset> presets;
        std::optional<Error> error;
    };

    // The stored list, repaired or seeded (and written) when it has to be.
    Result load();
    // Appends `preset` (SAVE AS).
    Result add(const StoredPreset& preset);
    // Replaces the first preset with `preset.id` in its place (SAVE, overwrite); when no stored
    // preset has that id any more (another panel deleted it), appends it, so the save is kept.
    Result overwrite(const StoredPreset& preset);
    // Removes the first preset with `id`; nothing is written when there is none.
    Result remove(const std::string& id);

    // The backup files that unreadable stored bytes were copied to are named
    // "<kDefaultsKey>.unreadable-<time>.json" in the defaults' folder; a whole defaults file that
    // could not be read goes to "<domain>.unreadable-<time>.json" there.
    const UserDefaults& defaults() const { return defaults_; }

private:
    // Changes the stored list in place; returns false, having changed nothing, to leave the store
    // untouched.
    using ListChange = std::function<bool(std::vector<StoredPreset>& presets)>;
    // Applies `apply` under the lock, waiting for it at most `lockPatience`; logs a failure unless
    // the lock was busy. Refused before it could read the store, it reads the list without the lock.
    Result change(const ListChange& apply, std::chrono::milliseconds lockPatience);
    // A change by the user: fails with a log line when the store cannot be written.
    Result save(const ListChange& apply);
    // What a change found damaged and kept aside, told once the write's outcome is known.
    struct Damage {
        // Stored bytes holding unreadable entries, or no list at all, copied to `backup` first.
        struct List {
            std::filesystem::path backup;
            std::string backedUp;  // to tell, after a failed write, whether the store still holds them
            std::size_t unreadable = 0;
            bool isList = true;
            std::string problem;
        };
        // A defaults file that could not be read as a whole, kept aside by the defaults.
        struct File {
            Error unusable;
            std::filesystem::path aside;
            std::size_t kept = 0;  // complete presets read from it
        };
        std::optional<List> list;
        std::optional<File> file;
    };
    // The list as the store holds it after a failed write, read without the lock and kept as a
    // load would keep it, though nothing is written; the backup the change made goes again when
    // the store still holds the bytes it keeps.
    std::vector<StoredPreset> listAfterFailedWrite(const Damage& damage);
    // Copies stored bytes that could not all be read into a new backup file beside the store.
    std::optional<std::filesystem::path> backUpUnreadable(const std::string& stored, Error* failure);
    // Say what was unreadable, and where it went or that the store was left as it is.
    void reportUnreadableList(const Damage::List& list);
    void reportDamagedDefaults(const Damage::File& file);

    UserDefaults defaults_;
    std::vector<EffectRow> effects_;
    OSLog log_;
};
