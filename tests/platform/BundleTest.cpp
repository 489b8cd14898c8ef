/*
 * Tests Bundle, which looks up resource files inside one folder, reads text values from an
 * Info.json in that folder, and picks the resource folder for whichever binary holds a given code
 * address. The fixture builds a temporary tree: a resources folder with a few regular files, a
 * directory named like a resource, and a secret.wav one level above it that lookups must never
 * reach. The information tests rewrite Info.json between reads on the same Bundle, so they require
 * each read to go back to the file. The address tests find the file mapping a function through
 * /proc/self/maps and load copies of the libsndfile library into prepared folders.
 */
#include "platform/foundation/Bundle.h"
#include "tests/support/ForkedRun.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sndfile.h>
#include <sys/stat.h>

#include <cstdint>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

// One byte is enough: only the entry's kind matters here, not its contents.
void touch(const fs::path& path) { std::ofstream(path) << "x"; }

class BundleTest : public testing::Test {
protected:
    void SetUp() override {
        // A directory with a resource's name and extension, so that one lookup hits an existing
        // entry that is not a regular file.
        fs::create_directories(resources / "folder.wav");
        touch(resources / "hiss.wav");
        touch(resources / "tv-vinyl-0.json");
        touch(resources / "plain");
        // Placed in root, outside resources, as the target that the path tricks below aim at.
        touch(root / "secret.wav");
    }

    tolvane::test::TempFolder folder;
    // Members are built in declaration order, so folder exists before root reads its path and root
    // before resources is derived from it.
    const fs::path root = folder.path();
    const fs::path resources = root / "resources";
};

TEST_F(BundleTest, FindsRegularFilesByNameAndExtension) {
    const Bundle bundle(resources);
    EXPECT_EQ(bundle.resourcePath(), resources);
    EXPECT_EQ(bundle.URLForResource("hiss", "wav"), resources / "hiss.wav");
    EXPECT_EQ(bundle.URLForResource("tv-vinyl-0", "json"), resources / "tv-vinyl-0.json");
    // An empty extension adds no dot: "plain" resolves to resources/plain as it stands.
    EXPECT_EQ(bundle.URLForResource("plain", ""), resources / "plain");
}

TEST_F(BundleTest, RefusesMissingFilesDirectoriesAndPathTricks) {
    const Bundle bundle(resources);
    EXPECT_FALSE(bundle.URLForResource("hiss", "json"));
    EXPECT_FALSE(bundle.URLForResource("crackle25", "wav"));
    EXPECT_FALSE(bundle.URLForResource("folder", "wav"));  // exists, but is not a file
    EXPECT_FALSE(bundle.URLForResource("", "wav"));
    // secret.wav exists one level up; none of these may reach it.
    EXPECT_FALSE(bundle.URLForResource("../secret", "wav"));
    EXPECT_FALSE(bundle.URLForResource("..", ""));
    // An absolute name is refused even though it names an existing file.
    EXPECT_FALSE(bundle.URLForResource((root / "secret").string(), "wav"));
    // The extension is checked as strictly as the name.
    EXPECT_FALSE(bundle.URLForResource("secret", "wav/../../secret.wav"));
    // The length of 6 keeps the embedded NUL. A lookup that stopped at the NUL would find
    // hiss.wav, so the refusal shows the whole string is checked.
    EXPECT_FALSE(bundle.URLForResource(std::string("hiss\0x", 6), "wav"));
    // A bundle over a folder that does not exist finds nothing.
    EXPECT_FALSE(Bundle(resources / "missing").URLForResource("hiss", "wav"));
}

TEST_F(BundleTest, ReadsTextValuesOfTheInformationDictionary) {
    const Bundle bundle(resources);
    EXPECT_FALSE(bundle.objectForInfoDictionaryKey("CFBundleVersion"));  // no Info.json yet
    folder.write("resources/Info.json", R"({"CFBundleShortVersionString": "1.2.0", "CFBundleVersion": 7,
                                           "SUFeedURL": "", "List": ["a"], "Null": null})");
    EXPECT_EQ(bundle.objectForInfoDictionaryKey("CFBundleShortVersionString"), "1.2.0");
    EXPECT_EQ(bundle.objectForInfoDictionaryKey("SUFeedURL"), "");
    // The number 7, the array, null and an absent key all read as no text value.
    for (const char* notText : {"CFBundleVersion", "List", "Null", "Missing"}) {
        EXPECT_FALSE(bundle.objectForInfoDictionaryKey(notText)) << notText;
    }
    // A broken or non-object file reads as an empty dictionary, never as an error that escapes.
    for (const char* broken : {"{\"CFBundleShortVersionString\": \"1.2", "[\"1.2.0\"]", ""}) {
        folder.write("resources/Info.json", broken);
        EXPECT_FALSE(bundle.objectForInfoDictionaryKey("CFBundleShortVersionString")) << broken;
    }
}

// The studio's window and a host's settings view read this file on their UI thread: a FIFO must
// not stop them, nor may a huge file be taken in whole.
TEST_F(BundleTest, AnInformationFileThatIsNotASmallRegularFileReadsAsMissingAndIsNamedInTheLog) {
    const Bundle bundle(resources);
    const fs::path info = resources / "Info.json";
    // A FIFO in place of Info.json. Only the child below opens it, so the test process itself
    // cannot block on it.
    ASSERT_EQ(mkfifo(info.c_str(), 0600), 0);
    // In a child with a deadline: opening a FIFO for reading waits for a writer.
    EXPECT_EQ(tolvane::test::exitCodeOfForkedRun([&] {
        testing::internal::CaptureStderr();
        const bool missing = !bundle.objectForInfoDictionaryKey("CFBundleVersion");
        const std::string log = testing::internal::GetCapturedStderr();
        // The child exits 0 only if the value is missing and the log names the file with the
        // reason.
        return missing && log.find(info.string() + ": not a regular file") != std::string::npos ? 0 : 1;
    }, std::chrono::seconds(30)), 0);

    fs::remove(info);
    // 65536 spaces after the 24-byte object make 65560 bytes. Whitespace keeps the JSON valid, so
    // the refusal can only come from the size.
    folder.write("resources/Info.json", R"({"CFBundleVersion": "7"})" + std::string(64 << 10, ' '));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(bundle.objectForInfoDictionaryKey("CFBundleVersion"));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find(info.string() + ": larger than"), std::string::npos) << log;
}

// The log names what is wrong with a refused file, so whoever broke it knows what to mend.
TEST_F(BundleTest, ARefusedInformationFileIsLoggedWithWhatIsWrongWithIt) {
    const Bundle bundle(resources);
    const fs::path info = resources / "Info.json";
    const std::pair<std::string, std::string> files[] = {
        {std::string(30000, '[') + std::string(30000, ']'), "nested deeper than 64 levels"},
        {std::string(R"({"CFBundleVersion": "7"})") + '\0', "not JSON, as it holds a NUL byte"},
        {R"({"CFBundleVersion": )", "not JSON"},
        {R"(["7"])", "not a JSON object"},
    };
    for (const auto& [text, fault] : files) {
        folder.write("resources/Info.json", text);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(bundle.objectForInfoDictionaryKey("CFBundleVersion"));
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find(info.string() + ": " + fault), std::string::npos) << fault << "\n" << log;
    }
}

// The file that maps `address`, read from the kernel's list of mappings.
fs::path mappedFileContaining(const void* address) {
    std::ifstream maps("/proc/self/maps");
    const auto target = reinterpret_cast<std::uintptr_t>(address);
    for (std::string line; std::getline(maps, line);) {
        std::istringstream fields(line);
        std::string range, perms, offset, device, inode, path;
        fields >> range >> perms >> offset >> device >> inode >> path;
        const auto dash = range.find('-');
        // Each line begins with a hex range "low-high". The range is half open, so the high
        // address is the first one outside the mapping.
        const auto low = std::stoull(range.substr(0, dash), nullptr, 16);
        const auto high = std::stoull(range.substr(dash + 1), nullptr, 16);
        if (target >= low && target < high) return path;
    }
    // An empty path when no mapping holds the address.
    return {};
}

TEST(BundleAddressTest, FunctionInTheTestBinaryGivesTheTestBinarysFolder) {
    const fs::path exeFolder = fs::canonical("/proc/self/exe").parent_path();
    const fs::path mapped = mappedFileContaining(reinterpret_cast<const void*>(&mappedFileContaining));
    // This guards the expectation below: the function must live in the test executable itself, not
    // in a shared library.
    ASSERT_EQ(fs::canonical(mapped).parent_path(), exeFolder);
    const Bundle bundle = Bundle::containingAddress(reinterpret_cast<const void*>(&mappedFileContaining));
    const bool hasResources = fs::is_directory(exeFolder / "resources");
    // The expected folder depends on whether the build placed a resources folder next to the
    // executable.
    EXPECT_EQ(bundle.resourcePath(), hasResources ? exeFolder / "resources" : exeFolder);
}

// Loads a private copy of a shared library from `folder` and returns one of its functions.
const void* functionFromCopyIn(const fs::path& folder, void*& handle) {
    // The address of a libsndfile function locates the library's file on disk, which is then
    // copied.
    const fs::path original = mappedFileContaining(reinterpret_cast<const void*>(&sf_version_string));
    fs::create_directories(folder);
    const fs::path copy = folder / "libtolvane-copy.so";
    fs::copy_file(original, copy, fs::copy_options::overwrite_existing);
    // Loading the copy from its own path is what places the looked-up function inside that
    // folder's mapping, which the expectations rely on.
    handle = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
    // A failed load gives null, which the caller reports together with dlerror.
    return handle ? dlsym(handle, "sf_version_string") : nullptr;
}

TEST_F(BundleTest, SharedObjectPrefersResourcesThenUpperResourcesThenItsFolder) {
    struct Layout {
        fs::path binaryFolder;
        fs::path expected;
    };
    fs::create_directories(root / "lib" / "x86_64");
    // Capital R here, unlike the lowercase resources that SetUp made in root.
    fs::create_directories(root / "lib" / "Resources");
    fs::create_directories(root / "bare");
    const Layout layouts[] = {
        {root, resources},                               // <binary dir>/resources
        {root / "lib" / "x86_64", root / "lib" / "Resources"},  // <binary dir>/../Resources
        {root / "bare", root / "bare"},                  // neither: the folder itself
    };
    for (const Layout& layout : layouts) {
        void* handle = nullptr;
        const void* function = functionFromCopyIn(layout.binaryFolder, handle);
        ASSERT_NE(function, nullptr) << dlerror();
        // The expected folder is compared in canonical form, with every symbolic link resolved.
        EXPECT_EQ(Bundle::containingAddress(function).resourcePath(), fs::canonical(layout.expected));
        // Each copy is released before the next layout is loaded.
        dlclose(handle);
    }
}

}  // namespace
