// The preset store against files that a person, a crash or another program left in its folder.
#include "panel/model/PresetJSON.h"
#include "panel/model/PresetStore.h"
#include "platform/foundation/DurableFile.h"
#include "platform/foundation/JSONReading.h"
#include "tests/panel/PresetStoreFixture.h"
#include "tests/panel/PresetTestSupport.h"
#include "tests/support/AllocationCounter.h"
#include "tests/support/ForkedRun.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;
using tolvane::test::exitCodeOfForkedRun;
using tolvane::test::names;
using tolvane::test::presetName;
using tolvane::test::PresetStoreTest;
using tolvane::test::samplePreset;

namespace {

// The name a backup made at `time` takes first: the time in UTC, to the second.
std::string backupName(const std::string& stem, std::time_t time) {
    std::tm utc{};
    gmtime_r(&time, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
    return stem + ".unreadable-" + stamp + ".json";
}

bool isRegularFile(const fs::path& path) { return fs::is_regular_file(fs::symlink_status(path)); }

// A load of `store`, and the most heap this thread held at once during it, which no timing changes.
std::pair<PresetStore::Result, std::size_t> loadMeasuringPeak(PresetStore store) {
    tolvane::test::HeapPeak heap;
    auto loaded = store.load();
    return {std::move(loaded), heap.bytes()};
}

// `unit` repeated between `head` and `tail` up to `size` bytes, without the last unit's comma.
std::string filledTo(std::size_t size, std::string head, std::string_view unit, std::string_view tail) {
    head.reserve(size);
    while (head.size() + unit.size() + tail.size() <= size) head += unit;
    if (head.back() == ',') head.pop_back();
    return head.append(tail);
}

TEST_F(PresetStoreTest, DeepNestingAnywhereInTheFileIsUnreadableAndNeverOverflowsTheStack) {
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    const auto kept = samplePreset("Kept");
    const std::string presetsText = nlohmann::json(encodePresets({kept}, effectsTable())).dump();
    const std::pair<std::string, std::vector<std::string>> cases[] = {
        // Nothing under the key can be read: the factory presets replace it.
        {"{\"TolvaneStudioUserPresets\": " + deep + "}", names(makeDefaultPresets(effectsTable()))},
        // The presets beside a deep value are kept.
        {"{\"other\": " + deep + ", \"TolvaneStudioUserPresets\": " + presetsText + "}", {"Kept"}},
    };
    for (const auto& [text, expected] : cases) {
        writeStoreFile(text);
        testing::internal::CaptureStderr();
        const auto loaded = makeStore().load();
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(loaded.error, std::nullopt);
        EXPECT_EQ(names(loaded.presets), expected);
        EXPECT_EQ(storedList(), loaded.presets);
    }
    EXPECT_EQ(defaultsBackups().size(), 2u);
}

TEST_F(PresetStoreTest, AStoreOrLockThatIsNotARegularFileIsNeverWaitedOn) {
    // Each load runs in a child with a deadline: opening a FIFO for reading waits for a writer.
    const auto loadsTheFactoryPresets = [&] {
        return exitCodeOfForkedRun([&] {
            const auto loaded = makeStore().load();
            return !loaded.error && loaded.presets.size() == 11 ? 0 : 1;
        });
    };
    fs::create_directories(folder());
    ASSERT_EQ(mkfifo(storeFile().c_str(), 0600), 0);
    ASSERT_EQ(loadsTheFactoryPresets(), 0);
    // The FIFO went aside, and a regular store took its place.
    ASSERT_EQ(defaultsBackups().size(), 1u);
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(defaultsBackups()[0])));
    EXPECT_EQ(storedList().size(), 11u);

    // A link to a device that never ends.
    fs::remove(storeFile());
    fs::create_symlink("/dev/zero", storeFile());
    ASSERT_EQ(loadsTheFactoryPresets(), 0);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(storeFile())));

    // A lock file that is a FIFO is refused with a reason (a load of a sound store takes no lock).
    const auto lock = folder() / ".com.marlowen.tolvane.lock";
    fs::remove(lock);
    ASSERT_EQ(mkfifo(lock.c_str(), 0600), 0);
    EXPECT_EQ(exitCodeOfForkedRun([&] {
        testing::internal::CaptureStderr();
        const auto saved = makeStore().add(samplePreset("Refused"));
        const std::string log = testing::internal::GetCapturedStderr();
        return saved.error && log.find("not a regular file") != std::string::npos ? 0 : 1;
    }), 0);
}

TEST_F(PresetStoreTest, ASaveNeverWritesThroughALinkedTemporaryFile) {
    auto store = makeStore();
    store.load();
    const auto precious = scratch.path() / "precious.txt";
    const auto absent = scratch.path() / "absent.txt";
    std::ofstream(precious) << "precious";
    const auto temporary = folder() / ".com.marlowen.tolvane.json.tmp";
    for (const auto& target : {precious, absent}) {
        fs::create_symlink(target, temporary);
        const auto saved = store.add(samplePreset("After"));
        EXPECT_EQ(saved.error, std::nullopt);
        EXPECT_EQ(fileText(precious), "precious");
        EXPECT_FALSE(fs::exists(absent));
        EXPECT_FALSE(fs::is_symlink(storeFile()));
        EXPECT_EQ(storedList(), saved.presets);
    }
}

TEST_F(PresetStoreTest, ABackupCutShortByAFullDiskLeavesNoPartialFile) {
    std::vector<StoredPreset> many;
    for (int i = 0; i < 40; ++i) many.push_back(samplePreset(presetName("Preset ", i)));
    std::string bytes = encodePresets(many, effectsTable());
    bytes.back() = ',';
    bytes += "{\"id\": 1}]";  // one unreadable object: a load backs the list up first
    store(bytes);
    ASSERT_GT(bytes.size(), 8192u);
    for (int attempt = 0; attempt < 2; ++attempt) {
        // Files may not grow past 4 KiB in the child: the backup's write fails part way, as on a
        // full disk.
        EXPECT_EQ(exitCodeOfForkedRun([&] {
            std::signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{4096, 4096};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
            testing::internal::CaptureStderr();
            const auto loaded = makeStore().load();
            testing::internal::GetCapturedStderr();
            return loaded.error ? 0 : 1;
        }), 0);
    }
    EXPECT_TRUE(backups().empty());
    EXPECT_EQ(storedBytes(), bytes);
}

TEST_F(PresetStoreTest, ADamagedDefaultsFileKeepsItsCompletePresetsAndSaysWhereItWent) {
    const std::vector<StoredPreset> three{samplePreset("One"), samplePreset("Two"), samplePreset("Three")};
    store(encodePresets(three, effectsTable()));
    const std::string whole = fileText(storeFile());
    const std::pair<std::size_t, std::vector<std::string>> cuts[] = {
        {whole.find(three[2].id), {"One", "Two"}},            // inside the third preset
        {whole.size() - 2, {"One", "Two", "Three"}},           // only the closing brace lost
        {whole.find("Presets"), names(makeDefaultPresets(effectsTable()))},  // inside the key
    };
    for (const auto& [cut, expected] : cuts) {
        for (const auto& old : defaultsBackups()) fs::remove(old);
        const std::string damaged = whole.substr(0, cut);
        writeStoreFile(damaged);
        testing::internal::CaptureStderr();
        const auto loaded = makeStore().load();
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(loaded.error, std::nullopt);
        EXPECT_EQ(names(loaded.presets), expected) << damaged;
        EXPECT_EQ(storedList(), loaded.presets);
        // The whole file was kept aside, and the log line says where.
        const auto aside = defaultsBackups();
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(fileText(aside[0]), damaged);
        EXPECT_NE(log.find(aside[0].string()), std::string::npos) << log;
        EXPECT_TRUE(backups().empty());
    }
}

// Until a repaired store is written in its place, the damaged one stays the store: a load that
// cannot write shows what it salvaged, and the next one, with room, keeps those same presets.
TEST_F(PresetStoreTest, ARepairThatCannotBeWrittenLeavesTheDamagedStoreAndShowsWhatItSalvaged) {
    auto presets = makeDefaultPresets(effectsTable());
    for (const std::string name : {"Mine 1", "Mine 2", "Mine 3"}) presets.push_back(samplePreset(name));
    store(encodePresets(presets, effectsTable()));
    const std::string whole = fileText(storeFile());
    const std::string damaged = whole.substr(0, whole.find(presets[13].id));  // inside the third user preset
    const std::vector<StoredPreset> salvaged(presets.begin(), presets.begin() + 13);
    const auto temporary = folder() / ".com.marlowen.tolvane.json.tmp";

    const auto showsWhatItSalvaged = [&] {
        const auto loaded = makeStore().load();
        return loaded.error && loaded.presets == salvaged;
    };
    // The temporary file's name taken by a folder; then a full disk: files may not grow past
    // 1 KiB in a child, so no copy of the store can be written either.
    const std::function<void()> failingLoads[] = {
        [&] {
            fs::create_directory(temporary);
            testing::internal::CaptureStderr();
            EXPECT_TRUE(showsWhatItSalvaged());
            const std::string log = testing::internal::GetCapturedStderr();
            EXPECT_NE(log.find("could not be written"), std::string::npos) << log;
            fs::remove(temporary);
        },
        [&] {
            EXPECT_EQ(exitCodeOfForkedRun([&] {
                std::signal(SIGXFSZ, SIG_IGN);
                const rlimit limit{1024, 1024};
                if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
                testing::internal::CaptureStderr();
                const bool shown = showsWhatItSalvaged();
                testing::internal::GetCapturedStderr();
                return shown ? 0 : 1;
            }), 0);
        },
    };
    for (const auto& failingLoad : failingLoads) {
        for (const auto& old : defaultsBackups()) fs::remove(old);
        writeStoreFile(damaged);
        failingLoad();
        EXPECT_EQ(fileText(storeFile()), damaged);
        EXPECT_TRUE(defaultsBackups().empty());

        testing::internal::CaptureStderr();
        const auto loaded = makeStore().load();
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(loaded.error, std::nullopt);
        EXPECT_EQ(loaded.presets, salvaged);
        EXPECT_EQ(storedList(), salvaged);
        ASSERT_EQ(defaultsBackups().size(), 1u);
        EXPECT_EQ(fileText(defaultsBackups()[0]), damaged);
    }
}

TEST_F(PresetStoreTest, AStoreTooLargeToReadIsMovedAsideWholeAndTheLogSaysNothingWasRead) {
    const std::string presetsText = nlohmann::json(encodePresets({samplePreset("Kept")}, effectsTable())).dump();
    const std::string huge = "{\"TolvaneStudioUserPresets\": " + presetsText + ", \"padding\": \"" +
                             std::string(kDefaultReadLimit, 'x') + "\"}";
    writeStoreFile(huge);
    testing::internal::CaptureStderr();
    const auto loaded = makeStore().load();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(names(loaded.presets), names(makeDefaultPresets(effectsTable())));
    const auto aside = defaultsBackups();
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(fs::file_size(aside[0]), huge.size());
    // It held a complete preset, so the log must not say it held none.
    EXPECT_NE(log.find("larger than"), std::string::npos) << log;
    EXPECT_NE(log.find("nothing in it was read"), std::string::npos) << log;
    EXPECT_EQ(log.find("no complete preset"), std::string::npos) << log;
}

// A large store costs its length to read: the deadline is far above what a load and a save take,
// and is there so that a cost growing with the square of the keys fails instead of taking minutes.
TEST_F(PresetStoreTest, AStoreOf160000KeysLoadsAndSavesInTimeKeepingEveryKeyInPlace) {
    const std::vector<StoredPreset> kept{samplePreset("Kept")};
    std::string others;
    for (int i = 0; i < 160000; ++i) others += "  \"key" + std::to_string(i) + "\": \"v\",\n";
    writeStoreFile("{\n" + others + "  \"TolvaneStudioUserPresets\": " +
                   nlohmann::json(encodePresets(kept, effectsTable())).dump() + "\n}\n");
    auto loadAndSave = std::async(std::launch::async, [&] {
        auto store = makeStore();
        auto loaded = store.load();
        return std::pair{std::move(loaded), store.add(samplePreset("Added"))};
    });
    ASSERT_EQ(loadAndSave.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const auto [loaded, saved] = loadAndSave.get();
    EXPECT_EQ(loaded.presets, kept);
    ASSERT_EQ(saved.error, std::nullopt);
    EXPECT_EQ(names(saved.presets), (std::vector<std::string>{"Kept", "Added"}));
    EXPECT_TRUE(fileText(storeFile()).starts_with("{\n" + others));
}

// A link at a backup's name, even one leading nowhere, is never followed, replaced nor removed:
// the backup takes the next free name. Links hold the names of every second of the next ten
// minutes, for the stored presets' backup and for a damaged defaults file moved aside.
TEST_F(PresetStoreTest, ABackupPassesOverALinkAtItsNameAndLeavesTheLinkAlone) {
    const fs::path nowhere = scratch.path() / "nowhere";
    std::vector<fs::path> links;
    fs::create_directories(folder());
    const std::time_t start = std::time(nullptr);
    for (std::time_t second = start; second < start + 600; ++second) {
        for (const std::string stem : {"TolvaneStudioUserPresets", "com.marlowen.tolvane"}) {
            links.push_back(folder() / backupName(stem, second));
            fs::create_symlink(nowhere, links.back());
        }
    }
    const auto regularFiles = [](const std::vector<fs::path>& paths) {
        std::vector<fs::path> found;
        for (const auto& path : paths)
            if (isRegularFile(path)) found.push_back(path);
        return found;
    };

    std::string withUnreadable = encodePresets({samplePreset("Kept")}, effectsTable());
    withUnreadable.back() = ',';
    withUnreadable += "{\"id\": 1}]";
    store(withUnreadable);
    testing::internal::CaptureStderr();
    const auto backedUp = makeStore().load();
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(backedUp.error) << backedUp.error->description();
    EXPECT_EQ(names(backedUp.presets), std::vector<std::string>{"Kept"});
    const auto backup = regularFiles(backups());
    ASSERT_EQ(backup.size(), 1u);
    EXPECT_TRUE(backup[0].filename().string().ends_with("Z-2.json")) << backup[0];
    EXPECT_EQ(fileText(backup[0]), withUnreadable);

    const std::string damaged = "{\"TolvaneStudioUserPresets\": ";
    writeStoreFile(damaged);
    testing::internal::CaptureStderr();
    const auto movedAside = makeStore().load();
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(movedAside.error) << movedAside.error->description();
    const auto aside = regularFiles(defaultsBackups());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_TRUE(aside[0].filename().string().ends_with("Z-2.json")) << aside[0];
    EXPECT_EQ(fileText(aside[0]), damaged);

    for (const auto& link : links) {
        ASSERT_TRUE(fs::is_symlink(link)) << link;
        EXPECT_EQ(fs::read_symlink(link), nowhere);
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(nowhere)));
}

// A save refused for its lock file writes nothing, and the panel keeps showing the list the
// store holds; so does a load that would have repaired the store.
TEST_F(PresetStoreTest, ASaveRefusedForItsLockFileKeepsTheListTheStoreHolds) {
    auto store = makeStore();
    store.load();
    store.add(samplePreset("Twelve"));
    const auto thirteen = store.add(samplePreset("Thirteen")).presets;
    ASSERT_EQ(thirteen.size(), 13u);
    const fs::path lock = folder() / ".com.marlowen.tolvane.lock";
    const std::vector<std::function<void()>> oddLocks = {
        [&] { fs::create_symlink(scratch.path() / "nowhere", lock); },
        [&] { fs::create_directory(lock); },
        [&] { ASSERT_EQ(mkfifo(lock.c_str(), 0600), 0); },
    };
    for (const auto& makeOddLock : oddLocks) {
        fs::remove(lock);
        makeOddLock();
        testing::internal::CaptureStderr();
        const auto added = store.add(samplePreset("Refused"));
        const auto removed = store.remove(thirteen[0].id);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(added.error && removed.error) << log;
        EXPECT_EQ(names(added.presets), names(thirteen));
        EXPECT_EQ(names(removed.presets), names(thirteen));
    }

    std::string withUnreadable = encodePresets(thirteen, effectsTable());
    withUnreadable.back() = ',';
    withUnreadable += "1]";
    writeStoreFile("{\"TolvaneStudioUserPresets\": " + nlohmann::json(withUnreadable).dump() + "}");
    testing::internal::CaptureStderr();
    const auto loaded = makeStore().load();
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(loaded.error.has_value());
    EXPECT_EQ(names(loaded.presets), names(thirteen));
    EXPECT_TRUE(backups().empty());
}

// A tree costs some 65 bytes a value, and "[]," is three bytes: a store at its size bound made of
// small lists cost up to 40 times its size. Measured as the most heap this thread held at once
// during the load, which no timing changes.
TEST_F(PresetStoreTest, LoadingAStoreOfSmallListsAtItsSizeBoundTakesUnder128MiB) {
    const std::string listsPreset = R"({"id":"0A7C3D2E-5B1F-4C8A-9E6D-2F4B8A1C7E53","name":"Lists","selectedEffect":1,)"
                                    R"("outputLevel":70,"monoSumEnabled":true,"hissOn":false,"hissLevel":20,"amFmMode":0,)"
                                    R"("effectValues":[)";
    struct Case {
        std::string what;
        std::string text;
        std::string logged;  // what the log must say of it
    };
    const Case cases[] = {
        {"the document", filledTo(kDefaultReadLimit, R"({"TolvaneStudioUserPresets": [)", "[],", "]}"),
         "too large to read, as it holds more than"},
        {"the preset list's text", filledTo(kDefaultReadLimit, R"({"TolvaneStudioUserPresets": "[)", "0,", R"(]"})"), ""},
        // A preset holding as many lists as fit in a third of the bound (near as many values as a
        // document may hold), an unreadable entry after it: the load decodes it, backs up the list
        // and writes it anew.
        {"one preset", filledTo(kDefaultReadLimit / 3, R"({"TolvaneStudioUserPresets": [)" + listsPreset, "[],", "]}, 1]}"),
         ""},
    };
    for (const auto& [what, text, logged] : cases) {
        writeStoreFile(text);
        testing::internal::CaptureStderr();
        const auto [loaded, peak] = loadMeasuringPeak(makeStore());
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_LT(peak, std::size_t{128} << 20) << what;
        EXPECT_FALSE(loaded.error) << what << ": " << loaded.error->description();
        EXPECT_FALSE(loaded.presets.empty()) << what;
        EXPECT_NE(log.find(logged), std::string::npos) << what << ": " << log.substr(0, 2000);
    }
}

// A repair rewrites only the presets: another key's value goes back as it was written, however
// many numbers it holds or however deep it nests, so the file never outgrows what a load reads
// whole, and the repair, like the load, takes under 128 MiB.
TEST_F(PresetStoreTest, ARepairAtTheBoundsKeepsOtherKeysAsWrittenAndTheNextLoadReadsItWhole) {
    const std::vector<StoredPreset> two{samplePreset("One"), samplePreset("Two")};
    std::string presetsText = encodePresets(two, effectsTable());
    presetsText.back() = ',';
    presetsText += "{\"id\": 1}]";  // one damaged entry: the load repairs the list
    // As many values as a document may hold: its object, the nested lists, the numbers and the
    // presets' text.
    constexpr std::size_t levels = kMaxJSONNesting - 1;
    constexpr std::size_t nestedNumbers = kMaxJSONValues - levels - 2;
    const std::pair<std::string, std::string> others[] = {
        {"400,000 numbers", filledTo(400000 * 4 + 2, "[", "1e9,", "]")},
        {"63 levels of nested numbers",
         filledTo(nestedNumbers * 4 + 2 * levels, std::string(levels, '['), "1e9,", std::string(levels, ']'))},
    };
    for (const auto& [what, other] : others) {
        const std::string member = "\"other\": " + other;
        writeStoreFile("{" + member + ", \"TolvaneStudioUserPresets\": " + nlohmann::json(presetsText).dump() + "}");
        for (const auto& old : defaultsBackups()) fs::remove(old);
        testing::internal::CaptureStderr();
        const auto [repaired, peak] = loadMeasuringPeak(makeStore());
        testing::internal::GetCapturedStderr();
        EXPECT_LT(peak, std::size_t{128} << 20) << what;
        EXPECT_EQ(repaired.error, std::nullopt) << what;
        EXPECT_EQ(repaired.presets, two) << what;
        const std::string written = fileText(storeFile());
        EXPECT_NE(written.find(member), std::string::npos) << what;

        testing::internal::CaptureStderr();
        const auto next = makeStore().load();
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(next.presets, two) << what;
        EXPECT_TRUE(defaultsBackups().empty()) << what;
        EXPECT_TRUE(fileText(storeFile()) == written) << what;
    }
}

}  // namespace
