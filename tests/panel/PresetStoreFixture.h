/*
 * Gives each preset-store test its own scratch folder as XDG_CONFIG_HOME, with helpers that build
 * a store over the standard user defaults, read or write its stored bytes directly, and list the
 * ".unreadable-" backups beside it.
 */
#pragma once

#include "panel/model/PresetJSON.h"
#include "panel/model/PresetStore.h"
#include "tests/panel/PresetTestSupport.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace tolvane::test {

namespace fs = std::filesystem;

// The prefix is taken by value and appended to, so presetName("Preset ", 3) gives "Preset 3".
inline std::string presetName(std::string prefix, int i) { return prefix.append(std::to_string(i)); }

inline std::vector<std::string> names(const std::vector<StoredPreset>& presets) {
    std::vector<std::string> out;
    for (const auto& p : presets) out.push_back(p.name);
    return out;
}

// Every test has a configuration folder of its own, found the way the plug-in finds it.
class PresetStoreTest : public testing::Test {
protected:
    PresetStore makeStore() const { return PresetStore(UserDefaults::standardUserDefaults(), effectsTable()); }
    UserDefaults defaults() const { return UserDefaults::standardUserDefaults(); }
    fs::path folder() const { return scratch.path() / "tolvane"; }
    fs::path storeFile() const { return defaults().filePath(); }

    std::optional<std::string> storedBytes() const { return defaults().dataForKey(PresetStore::kDefaultsKey); }
    void store(const std::string& bytes) const { ASSERT_EQ(defaults().setData(PresetStore::kDefaultsKey, bytes), std::nullopt); }
    // With nothing stored, records a failure and returns an empty list; an incomplete decode also
    // fails but still returns what was decoded.
    std::vector<StoredPreset> storedList() const {
        const auto bytes = storedBytes();
        if (!bytes) {
            ADD_FAILURE() << "nothing stored";
            return {};
        }
        const auto decoded = decodePresets(*bytes, effectsTable());
        EXPECT_TRUE(decoded.complete()) << *bytes;
        return decoded.presets;
    }
    // Matches names starting with the stem plus ".unreadable-", in directory order, not sorted.
    std::vector<fs::path> backups(const std::string& stem = "TolvaneStudioUserPresets") const {
        std::vector<fs::path> found;
        for (const auto& entry : fs::directory_iterator(folder()))
            if (entry.path().filename().string().starts_with(stem + ".unreadable-")) found.push_back(entry.path());
        return found;
    }
    std::vector<fs::path> defaultsBackups() const { return backups("com.marlowen.tolvane"); }
    // Creates the folder first, then replaces any earlier file with the text, byte for byte.
    void writeStoreFile(const std::string& text) const {
        fs::create_directories(folder());
        std::ofstream(storeFile(), std::ios::binary | std::ios::trunc) << text;
    }
    static std::string fileText(const fs::path& path) {
        std::stringstream text;
        text << std::ifstream(path, std::ios::binary).rdbuf();
        return text.str();
    }

    tolvane::test::TempFolder scratch;
    // Declared after scratch, so it is built once the folder exists and is undone before the
    // folder goes.
    tolvane::test::ScopedEnvironment config{"XDG_CONFIG_HOME", scratch.path().c_str()};
};

}  // namespace tolvane::test
