// The studio starting where a window can open and where none can: on X servers as bare as a
// desktop session's own, and on displays that take no window.

#include "tests/plugin/Subprocess.h"
#include "tests/studio/StudioSandbox.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TempFolder.h"
#include "tests/support/VirtualScreen.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <fcntl.h>
#include <poll.h>

#include <csignal>
#include <random>
#include <thread>

// Last: its macros (None, Bool, Status) would clash with the names of the headers above.
#include <X11/Xlib.h>

namespace tolvane::test {
namespace {

// The studio on X servers as bare as a desktop session's own, without the effect: each server
// resets once its last client leaves, and the studio is its only client.
class StudioOnABareServer : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(programAvailable("Xvfb")) << "Xvfb is missing: run scripts/setup";
    }

    StudioSandbox sandbox;
    TempFolder& scratch = sandbox.scratch;
    const fs::path& plugins = sandbox.plugins;
};

// Its window is seen in the server's screen file, so nothing else ever connects.
TEST_F(StudioOnABareServer, ShowsItsWindowOnEveryStartAsTheServersOnlyClient) {
    for (int start = 1; start <= 20; ++start) {
        const fs::path folder = scratch.file("start-" + std::to_string(start));
        fs::create_directories(folder);
        const BareDisplay screen(folder);
        ASSERT_TRUE(screen.ready()) << readFile(folder / "xvfb.log");
        const ScopedEnvironment display{"DISPLAY", screen.name().c_str()};
        BackgroundProcess studio({TOLVANE_STUDIO}, folder / "studio.log");
        waitFor([&] { return screen.drawn() || !studio.running(); }, 60s);
        ASSERT_TRUE(studio.running() && screen.drawn()) << "start " << start << "\n" << readFile(folder / "studio.log");
    }
}

// SIGTERM is a Quit from the studio's first line, however early it comes: even one sent as a
// launcher starts it with the signal blocked waits for no window, ends nothing by force, and
// quits in order with status 0.
TEST_F(StudioOnABareServer, SigtermFromTheFirstMomentIsAQuit) {
    const BareDisplay screen(scratch.path());
    ASSERT_TRUE(screen.ready());
    const ScopedEnvironment display{"DISPLAY", screen.name().c_str()};
    const CairoLeaksAllowed leaks(scratch);
    BackgroundProcess studio({TOLVANE_STUDIO}, scratch.file("studio.log"), {SIGTERM});
    ASSERT_TRUE(studio.started());
    ASSERT_EQ(kill(studio.pid(), SIGTERM), 0);
    ASSERT_TRUE(waitFor([&] { return !studio.running(); }, 60s)) << "the signal waits, unseen";
    const int status = studio.status().value_or(-1);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status << "\n"
                                                               << readFile(scratch.file("studio.log"));
}

// How a studio that was told to quit ended, and all it and the effect's process said.
struct EarlyQuit {
    std::optional<int> status;  // none: still running when the test gave up on it
    std::string output;
};

// Starts the studio, sends it SIGTERM `after` its start, and waits until it and the effect's
// process have closed their output (the effect's process outlives the studio by a moment).
EarlyQuit startAndQuit(std::chrono::milliseconds after) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, ends[1], STDERR_FILENO);
    char* argv[] = {const_cast<char*>(TOLVANE_STUDIO), nullptr};
    pid_t pid = 0;
    const auto started = std::chrono::steady_clock::now();
    const int spawned = posix_spawn(&pid, TOLVANE_STUDIO, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(ends[1]);
    EarlyQuit result;
    if (spawned != 0) {
        close(ends[0]);
        result.output = "cannot start the studio";
        return result;
    }
    std::this_thread::sleep_until(started + after);
    kill(pid, SIGTERM);
    const auto until = std::chrono::steady_clock::now() + 60s;
    char buffer[4096];
    for (pollfd output{ends[0], POLLIN, 0}; std::chrono::steady_clock::now() < until;) {
        if (poll(&output, 1, 100) <= 0) continue;
        const ssize_t n = read(ends[0], buffer, sizeof buffer);
        if (n <= 0) break;
        result.output.append(buffer, static_cast<std::size_t>(n));
    }
    close(ends[0]);
    // Its output closes as it exits; the exit itself follows.
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) != pid) {
        if (std::chrono::steady_clock::now() >= until) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            return result;
        }
        std::this_thread::sleep_for(1ms);
    }
    result.status = status;
    return result;
}

// Quits that come while the studio is still loading its effect (SIGTERM 60-130 ms after its
// start in the release tree), four studios side by side on one server: each ends, in order and without a word. Such a
// quit could crash the studio at its exit (an answer from the effect's process landing in a loop
// that was gone), strand it with its window gone (the toolkit forgot the quit as the effect's view
// came), or have the effect's process complain about a window already destroyed. A signal that
// lands before the studio's first line runs ends it as it ends any program.
TEST(StudioEarlyQuit, EndsEveryStudioInOrderWithNothingSaid) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // Each start takes several times longer, and so does loading the effect.
    constexpr int kStarts = 40;
    constexpr int kLatestQuitMs = 600;
#else
    constexpr int kStarts = 400;
    constexpr int kLatestQuitMs = 130;
#endif
    constexpr int kLanes = 4;
    StudioSandbox sandbox;
    fs::create_directory_symlink(fs::path(TOLVANE_LV2_DIR) / "tolvane.lv2", sandbox.plugins / "tolvane.lv2");
    const CairoLeaksAllowed leaks(sandbox.scratch);
    VirtualDisplay screen(sandbox.scratch.file("xvfb.log"));
    ASSERT_TRUE(screen.ready());

    std::vector<std::string> faults(kLanes);
    std::vector<std::thread> lanes;
    for (int lane = 0; lane < kLanes; ++lane) {
        lanes.emplace_back([lane, &faults] {
            std::minstd_rand random(static_cast<unsigned>(lane + 1));
            std::uniform_int_distribution<int> delay(60, kLatestQuitMs);
            for (int start = 0; start < kStarts / kLanes; ++start) {
                const auto after = std::chrono::milliseconds(delay(random));
                const EarlyQuit quit = startAndQuit(after);
                const bool orderly = quit.status && ((WIFEXITED(*quit.status) && WEXITSTATUS(*quit.status) == 0) ||
                                                     (WIFSIGNALED(*quit.status) && WTERMSIG(*quit.status) == SIGTERM));
                if (orderly && quit.output.find("X error") == std::string::npos) continue;
                faults[lane] += "SIGTERM after " + std::to_string(after.count()) + " ms: " +
                                (quit.status ? "wait status " + std::to_string(*quit.status) : std::string("still running")) +
                                "\n" + quit.output + "\n";
            }
        });
    }
    for (auto& lane : lanes) lane.join();
    for (const std::string& fault : faults) EXPECT_EQ(fault, "");
}

// No server there, or one that takes the studio's first connection but not its window's: a line
// that says so, and status 1.
TEST_F(StudioOnABareServer, SaysWhyAndEndsWithStatusOneWhereNoWindowCanOpen) {
    const auto expectRefused = [](const std::string& display) {
        const ProcessResult studio = runProcess({"timeout", "30", TOLVANE_STUDIO});
        EXPECT_EQ(studio.exitCode, 1) << studio.output;
        EXPECT_NE(studio.output.find("Tolvane: cannot open a window on DISPLAY " + display + ": "), std::string::npos)
            << studio.output;
        EXPECT_EQ(studio.output.find("assertion"), std::string::npos) << studio.output;
    };
    // Appended, not ":" + std::to_string(...): GCC 12 at -O3 for AVX-512 targets takes that
    // insertion for a copy that may overlap itself (a false -Wrestrict, its bug 105329).
    std::string nowhere = ":";
    nowhere += std::to_string(freeDisplay());
    {
        const ScopedEnvironment display{"DISPLAY", nowhere.c_str()};
        expectRefused(nowhere);
    }

    const BareDisplay screen(scratch.path(), {"-maxclients", "64"});
    ASSERT_TRUE(screen.ready());
    std::vector<Display*> clients;
    for (Display* client; clients.size() < 4096 && (client = XOpenDisplay(screen.name().c_str())) != nullptr;)
        clients.push_back(client);
    ASSERT_FALSE(clients.empty());
    // One place left.
    XCloseDisplay(clients.back());
    clients.pop_back();
    {
        const ScopedEnvironment display{"DISPLAY", screen.name().c_str()};
        expectRefused(screen.name());
    }
    for (Display* client : clients) XCloseDisplay(client);
}

}  // namespace
}  // namespace tolvane::test
