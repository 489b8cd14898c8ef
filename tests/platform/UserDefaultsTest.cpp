/*
 * Tests a store that keeps each domain's values as text in one JSON object per file under a
 * configuration folder, and tests UUID string helpers. The fixture points one `UserDefaults` at a
 * folder it has not created, so each test starts without a file. The tests cover round trips,
 * folder rules, damaged files set aside, failed writes that leave the file intact, lock files that
 * are not regular files, and concurrent read-modify-write from threads. Each change goes through
 * `modifyDataForKey`, whose callback sees the stored value and any set-aside copy and returns the
 * replacement.
 */
#include "platform/foundation/UUID.h"
#include "platform/foundation/UserDefaults.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Reads in binary so every byte comes back as written, including the raw NUL bytes of the
// damaged-file test.
std::string fileText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

using tolvane::test::ScopedEnvironment;

// `scratch` is declared before `folder` and `defaults`, so it is initialised first; `folder` lies
// two levels below it and does not exist until the store creates it.
class UserDefaultsTest : public testing::Test {
protected:
    // Replaces the value of "k" with "new"; what the change saw, and the log of it.
    UserDefaults::StoredData replaceSeeing(std::string& log) {
        // Stderr is captured because moving a damaged file aside is logged there, and one test
        // looks for the set-aside path in that log.
        testing::internal::CaptureStderr();
        // Starts as "not called", so if the callback never runs, that text is what the caller
        // sees.
        UserDefaults::StoredData seen{"not called", std::nullopt};
        // `std::nullopt` from `modifyDataForKey` means success; the callback's returned optional
        // is the new value for "k".
        EXPECT_EQ(defaults.modifyDataForKey("k", [&](const UserDefaults::StoredData& stored) {
            seen = stored;
            return std::optional<std::string>("new");
        }), std::nullopt);
        log = testing::internal::GetCapturedStderr();
        return seen;
    }

    tolvane::test::TempFolder scratch;
    const fs::path folder = scratch.path() / "config" / "tolvane";
    UserDefaults defaults{folder, "com.example.one"};
};

TEST_F(UserDefaultsTest, KeepsEachKeyAsTextInOneJsonObjectPerDomain) {
    // Non-ASCII text and escaped quotes check that the value is stored as an escaped JSON string
    // and read back unchanged.
    const std::string presets = "[{\"name\":\"Dústy \\\"Vinyl\\\"\"}]\n";
    EXPECT_EQ(defaults.dataForKey("presets"), std::nullopt);  // no file yet: no value, no error
    ASSERT_EQ(defaults.setData("presets", presets), std::nullopt);
    ASSERT_EQ(defaults.setData("other", "x"), std::nullopt);
    // The trailing space shows the text is kept exactly, not reformatted.
    ASSERT_EQ(defaults.setData("presets", presets + " "), std::nullopt);  // replaces, keeps "other"

    const auto stored = nlohmann::json::parse(fileText(folder / "com.example.one.json"));
    EXPECT_EQ(stored, (nlohmann::json{{"presets", presets + " "}, {"other", "x"}}));
    EXPECT_EQ(defaults.dataForKey("presets"), presets + " ");
    // A fresh instance reads the same file, while another domain uses its own file and sees
    // nothing.
    EXPECT_EQ(UserDefaults(folder, "com.example.one").dataForKey("other"), "x");
    EXPECT_EQ(UserDefaults(folder, "com.example.two").dataForKey("other"), std::nullopt);
    // The folders were made private to the user.
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(UserDefaultsTest, ValueWrittenByHandAsJsonReadsAsItsText) {
    fs::create_directories(folder);
    // A hand-written non-string value is handed back as its compact JSON dump, so `[1, 2]` reads
    // as "[1,2]".
    std::ofstream(folder / "com.example.one.json") << R"({"presets": [1, 2]})";
    EXPECT_EQ(defaults.dataForKey("presets"), "[1,2]");
}

TEST_F(UserDefaultsTest, ConfigurationFolderFollowsTheBaseDirectoryRules) {
    const ScopedEnvironment home("HOME", "/home/someone");
    {
        const ScopedEnvironment xdg("XDG_CONFIG_HOME", "/elsewhere/config");
        EXPECT_EQ(UserDefaults::configurationFolder(), fs::path("/elsewhere/config/tolvane"));
        EXPECT_EQ(UserDefaults::standardUserDefaults().filePath(),
                  fs::path("/elsewhere/config/tolvane/com.marlowen.tolvane.json"));
    }
    // An empty or relative XDG_CONFIG_HOME is ignored, and the folder falls back to HOME/.config.
    for (const char* ignored : {"", "relative/config"}) {
        const ScopedEnvironment xdg("XDG_CONFIG_HOME", ignored);
        EXPECT_EQ(UserDefaults::configurationFolder(), fs::path("/home/someone/.config/tolvane")) << ignored;
    }
    // Passing nullptr unsets the variable for the scope.
    const ScopedEnvironment unset("XDG_CONFIG_HOME", nullptr);
    EXPECT_EQ(UserDefaults::configurationFolder(), fs::path("/home/someone/.config/tolvane"));
}

TEST_F(UserDefaultsTest, UnreadableFileIsMovedAsideAndWhatIsLeftOfTheValueIsHandedOn) {
    ASSERT_EQ(defaults.setData("k", "v"), std::nullopt);
    // The file ends inside the string value of "k". A plain read fails with code -1, but a change
    // still sees the decoded part.
    const std::string damaged = "{\"k\": \"[{\\\"a\\\": 1}, {\\\"b\\u00e9\\\": 2}, {\\\"c";
    std::ofstream(defaults.filePath(), std::ios::trunc) << damaged;
    Error error;
    EXPECT_EQ(defaults.dataForKey("k", &error), std::nullopt);
    EXPECT_EQ(error.code, -1);

    std::string log;
    const UserDefaults::StoredData seen = replaceSeeing(log);
    // The string's characters as far as they reach, escapes decoded.
    EXPECT_EQ(seen.value, "[{\"a\": 1}, {\"b\xc3\xa9\": 2}, {\"c");
    EXPECT_EQ(defaults.dataForKey("k"), "new");

    std::vector<fs::path> aside;
    // Set-aside copies are named after the domain with an "unreadable-" suffix. Exactly one must
    // exist, holding the damaged bytes.
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().filename().string().starts_with("com.example.one.unreadable-")) aside.push_back(entry.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(seen.movedAside, aside[0]);
    EXPECT_EQ(fileText(aside[0]), damaged);
    EXPECT_NE(log.find(aside[0].string()), std::string::npos) << log;
}

// JSON has no raw NUL byte: a store whose document is followed by some (a crash's zero-filled
// tail) is damaged like any other, set aside byte for byte, its complete value handed on.
TEST_F(UserDefaultsTest, RawNulAfterTheDocumentIsDamageSetAsideWhole) {
    fs::create_directories(folder);
    // One complete document, three NUL bytes, then a second, unfinished document. The value handed
    // on is "kept", from the first.
    const std::string damaged = std::string("{\"k\": \"kept\"}\n") + std::string(3, '\0') + "{\"k\": \"lost\"";
    std::ofstream(defaults.filePath(), std::ios::binary) << damaged;
    EXPECT_EQ(defaults.dataForKey("k"), std::nullopt);

    std::string log;
    const UserDefaults::StoredData seen = replaceSeeing(log);
    EXPECT_EQ(seen.value, "kept");
    ASSERT_TRUE(seen.movedAside);
    EXPECT_EQ(fileText(*seen.movedAside), damaged);
    EXPECT_EQ(defaults.dataForKey("k"), "new");
}

TEST_F(UserDefaultsTest, FailedWritesAreReportedAndLeaveTheFileAsItWas) {
    ASSERT_EQ(defaults.setData("k", "v"), std::nullopt);
    const std::string before = fileText(defaults.filePath());

    // Text that is not valid UTF-8 is refused with code -2 before anything is written.
    const auto notText = defaults.setData("k", "\xff\xfe");
    ASSERT_TRUE(notText.has_value());
    EXPECT_EQ(notText->code, -2);

    // A folder where the temporary file must go makes the write itself fail, even for root.
    fs::create_directory(folder / ".com.example.one.json.tmp");
    const auto blocked = defaults.setData("k", "w");
    ASSERT_TRUE(blocked.has_value());
    EXPECT_EQ(blocked->domain, "NSPOSIXErrorDomain");
    EXPECT_NE(blocked->localizedDescription.find(".com.example.one.json.tmp"), std::string::npos);
    EXPECT_EQ(fileText(defaults.filePath()), before);
}

// A lock file that is no regular file is never followed nor waited on: each save fails saying
// which file it is and what is wrong with it, and nothing it points to is touched.
TEST_F(UserDefaultsTest, LockFileThatIsNoRegularFileFailsSavesSayingWhichAndWhy) {
    ASSERT_EQ(defaults.setData("k", "v"), std::nullopt);
    const fs::path lock = folder / ".com.example.one.lock";
    const fs::path target = scratch.path() / "elsewhere.txt";
    std::ofstream(target) << "kept";
    // There are two symbolic links: one to an existing file and one dangling. Both must be refused
    // without being followed.
    const std::vector<std::pair<std::string, std::function<void()>>> kinds = {
        {"a symbolic link", [&] { fs::create_symlink(target, lock); }},
        {"a symbolic link", [&] { fs::create_symlink(scratch.path() / "absent", lock); }},
        {"a folder", [&] { fs::create_directory(lock); }},
        {"a FIFO", [&] { ASSERT_EQ(mkfifo(lock.c_str(), 0600), 0); }},
    };
    for (const auto& [kind, make] : kinds) {
        // The previous kind is removed first. `fs::remove` deletes a link itself, not its target.
        fs::remove(lock);
        make();
        const auto refused = defaults.setData("k", "w");
        ASSERT_TRUE(refused.has_value()) << kind;
        EXPECT_NE(refused->localizedDescription.find(lock.string() + " is " + kind + ", not a regular file"),
                  std::string::npos)
            << refused->localizedDescription;
        EXPECT_EQ(defaults.dataForKey("k"), "v");
    }
    // The link target is unchanged, and the dangling link's target was never created.
    EXPECT_EQ(fileText(target), "kept");
    EXPECT_FALSE(fs::exists(scratch.path() / "absent"));
}

TEST_F(UserDefaultsTest, ConcurrentChangesFromThreadsAreNeverLost) {
    // Each change holds its own lock description, so threads of one process exclude each other
    // as processes do.
    constexpr int kThreads = 4;
    constexpr int kChanges = 25;
    // Each thread opens its own `UserDefaults` on the same file, so only the store's locking can
    // keep increments from being lost.
    const auto increment = [&] {
        UserDefaults mine(folder, "com.example.one");
        for (int i = 0; i < kChanges; ++i)
            ASSERT_EQ(mine.modifyDataForKey("count", [](const UserDefaults::StoredData& stored) {
                const auto& current = stored.value;
                // A missing value counts as zero, so the first change writes "1".
                return std::optional<std::string>(std::to_string(current ? std::stoi(*current) + 1 : 1));
            }), std::nullopt);
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back(increment);
    for (auto& thread : threads) thread.join();
    // Four threads each make 25 changes, so the final count must be "100".
    EXPECT_EQ(defaults.dataForKey("count"), std::to_string(kThreads * kChanges));
}

TEST(UUIDTest, NewIdentifiersAreRandomVersion4InUpperCase) {
    std::set<std::string> seen;
    // A thousand identifiers, checked one by one and then for duplicates.
    for (int i = 0; i < 1000; ++i) {
        const std::string id = newUUIDString();
        ASSERT_EQ(id.size(), 36u);
        ASSERT_EQ(canonicalUUIDString(id), id) << id;  // well-formed and already canonical
        // Index 14 is the version digit, which must be '4'.
        EXPECT_EQ(id[14], '4') << id;
        // Index 19 is the variant digit, which must be 8, 9, A or B.
        EXPECT_NE(std::string("89AB").find(id[19]), std::string::npos) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 1000u);
}

TEST(UUIDTest, TextIsReadInEitherCaseAndOnlyInTheHyphenatedForm) {
    // Lower-case input is accepted and returned in upper case.
    EXPECT_EQ(canonicalUUIDString("0f8fad5b-d9cb-469f-a165-70867728950e"), "0F8FAD5B-D9CB-469F-A165-70867728950E");
    // These are refused in turn: one digit short, a hyphen in the wrong place, a non-hex 'G', and
    // a braced form.
    for (const char* bad : {"0F8FAD5B-D9CB-469F-A165-70867728950", "0F8FAD5BD-9CB-469F-A165-70867728950E",
                            "0F8FAD5B-D9CB-469F-A165-70867728950G", "{F8FAD5B-D9CB-469F-A165-70867728950}"})
        EXPECT_EQ(canonicalUUIDString(bad), std::nullopt) << bad;
}

}  // namespace
