// The CLAP plug-in's editor in a small host of its own, as a person meets it: the panel embedded
// in the host's X11 window on a private X server, clicked with xdotool. What is set on the panel
// must be in the values and the state the host reads before the host has processed or flushed
// anything, and the host must be asked for a flush; a state the host loads before it processes
// must hold, and the panel must show it.

#include "tests/plugin/ClapTestSupport.h"
#include "tests/plugin/Subprocess.h"
#include "tests/support/PanelLayoutModel.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TempFolder.h"
#include "tests/support/VirtualScreen.h"

#include "clap/ext/gui.h"
#include "clap/ext/latency.h"
#include "clap/ext/state.h"
#include "clap/ext/timer-support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <thread>

// Last: its macros (None, Bool, Status) would clash with the names of the headers above.
#include <X11/Xlib.h>

// Cairo's X11 backend keeps what it made for a connection past the process's end, which the leak
// checker of a sanitizer build would report at the exit of this process, where the editor ran.
extern "C" const char* __lsan_default_suppressions() { return "leak:libcairo.so\n"; }

namespace tolvane::test {
namespace {

using namespace std::chrono_literals;

constexpr int kWidth = 672;
constexpr int kHeight = 418;
constexpr double kIsolator = 3;

// A host with a window for the editor, a timer for its idle work, and requests counted; it
// processes and flushes only when the test says so.
struct EditorHost {
    int flushRequests = 0;
    clap_id timer = CLAP_INVALID_ID;

    static EditorHost& of(const clap_host_t* h) { return *static_cast<EditorHost*>(h->host_data); }
    static constexpr clap_host_params_t kParams = {[](const clap_host_t*, clap_param_rescan_flags) {},
                                                   [](const clap_host_t*, clap_id, clap_param_clear_flags) {},
                                                   [](const clap_host_t* h) { ++of(h).flushRequests; }};
    static constexpr clap_host_gui_t kGui = {[](const clap_host_t*) {},
                                             [](const clap_host_t*, uint32_t, uint32_t) { return true; },
                                             [](const clap_host_t*) { return true; },
                                             [](const clap_host_t*) { return true; },
                                             [](const clap_host_t*, bool) {}};
    static constexpr clap_host_timer_support_t kTimers = {[](const clap_host_t* h, uint32_t, clap_id* id) {
                                                              *id = of(h).timer = 1;
                                                              return true;
                                                          },
                                                          [](const clap_host_t* h, clap_id) {
                                                              of(h).timer = CLAP_INVALID_ID;
                                                              return true;
                                                          }};
    static constexpr clap_host_latency_t kLatency = {[](const clap_host_t*) {}};

    static const void* extensionOf(const clap_host_t*, const char* id) {
        if (std::strcmp(id, CLAP_EXT_PARAMS) == 0) return &kParams;
        if (std::strcmp(id, CLAP_EXT_GUI) == 0) return &kGui;
        if (std::strcmp(id, CLAP_EXT_TIMER_SUPPORT) == 0) return &kTimers;
        return std::strcmp(id, CLAP_EXT_LATENCY) == 0 ? &kLatency : nullptr;
    }

    clap_host_t host{CLAP_VERSION, this, "editor-host", "", "", "1", extensionOf,
                     [](const clap_host_t*) {}, [](const clap_host_t*) {}, [](const clap_host_t*) {}};
};

// The host's own top-level window, which the editor is embedded in.
class HostWindow {
public:
    explicit HostWindow(const std::string& display) : display_(XOpenDisplay(display.c_str())) {
        if (display_ == nullptr) return;
        window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, kWidth, kHeight, 0, 0, 0);
        XMapWindow(display_, window_);
        XSync(display_, False);
    }
    ~HostWindow() {
        if (display_ == nullptr) return;
        XDestroyWindow(display_, window_);
        XCloseDisplay(display_);
    }
    HostWindow(const HostWindow&) = delete;
    HostWindow& operator=(const HostWindow&) = delete;

    bool open() const { return display_ != nullptr; }
    Window id() const { return window_; }

    // Whether a window embedded in this one is on the screen.
    bool showsAChild() const {
        Window root = 0, parent = 0, *children = nullptr;
        unsigned int count = 0;
        if (XQueryTree(display_, window_, &root, &parent, &children, &count) == 0) return false;
        bool shown = false;
        for (unsigned int i = 0; i < count; ++i) {
            XWindowAttributes attributes{};
            if (XGetWindowAttributes(display_, children[i], &attributes) != 0 && attributes.map_state == IsViewable)
                shown = true;
        }
        if (children != nullptr) XFree(children);
        return shown;
    }

    // Clicks at a point of the window, as a person does.
    void click(double x, double y) const {
        runProcess({"xdotool", "mousemove", "--window", std::to_string(window_), std::to_string(std::lround(x)),
                    std::to_string(std::lround(y)), "click", "1"});
    }

private:
    Display* display_;
    Window window_ = 0;
};

struct ClapVariant {
    const char* file;
    const char* id;
    uint32_t channels;
};
void PrintTo(const ClapVariant& v, std::ostream* out) { *out << v.file; }

class ClapEditor : public ::testing::TestWithParam<ClapVariant> {
protected:
    // Runs the host's timer, as a host's main loop does, until `condition` holds or 20 s passed.
    template <class Condition>
    bool idleUntil(Condition condition) {
        const auto timers = extension<clap_plugin_timer_support_t>(plugin_, CLAP_EXT_TIMER_SUPPORT);
        for (const auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;) {
            if (editorHost_.timer != CLAP_INVALID_ID) timers->on_timer(plugin_, editorHost_.timer);
            if (condition()) return true;
            std::this_thread::sleep_for(16ms);
        }
        return condition();
    }

    // The host's timer a few times: work the editor posted on this thread is done by then.
    void idleRounds(int rounds) {
        int left = rounds;
        idleUntil([&] { return --left <= 0; });
    }

    double value(clap_id id) const {
        double now = -1;
        EXPECT_TRUE(extension<clap_plugin_params_t>(plugin_, CLAP_EXT_PARAMS)->get_value(plugin_, id, &now));
        return now;
    }

    double savedMode() const {
        ClapBytes saved;
        EXPECT_TRUE(extension<clap_plugin_state_t>(plugin_, CLAP_EXT_STATE)->save(plugin_, &saved.out));
        const auto state = nlohmann::json::parse(saved.bytes, nullptr, false);
        return state.is_discarded() ? -1 : state["parameters"].value("effectMode", -1.0);
    }

    // One block of silence, as a host's audio thread runs it.
    void processOneBlock(ClapEvents& events) const {
        std::vector<std::vector<float>> buffers(GetParam().channels, std::vector<float>(256));
        std::vector<float*> channels;
        for (auto& channel : buffers) channels.push_back(channel.data());
        clap_audio_buffer_t in{channels.data(), nullptr, GetParam().channels, 0, 0};
        clap_audio_buffer_t out{channels.data(), nullptr, GetParam().channels, 0, 0};
        const clap_process_t process{0, 256, nullptr, &in, &out, 1, 1, &events.in, &events.out};
        ASSERT_TRUE(plugin_->start_processing(plugin_));
        EXPECT_EQ(plugin_->process(plugin_, &process), CLAP_PROCESS_CONTINUE);
        plugin_->stop_processing(plugin_);
    }

    EditorHost editorHost_;
    const clap_plugin_t* plugin_ = nullptr;
};

TEST_P(ClapEditor, APanelEditIsTheHostsAtOnceAndALoadedStateHolds) {
    for (const char* tool : {"Xvfb", "xdotool"}) {
        if (!programAvailable(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    TempFolder scratch;
    ScopedEnvironment configuration{"XDG_CONFIG_HOME", scratch.path().c_str()};
    VirtualDisplay display(scratch.file("xvfb.log"));
    ASSERT_TRUE(display.ready());
    HostWindow window(display.name());
    ASSERT_TRUE(window.open());
    PanelLayoutModel model;
    const PanelLayout layout = model.layout();
    const auto isolator = std::find_if(layout.buttons.begin(), layout.buttons.end(),
                                       [](const EffectButtonLayout& b) { return b.effectIndex == kIsolator; });
    ASSERT_NE(isolator, layout.buttons.end());

    ClapModule module(GetParam().file, GetParam().id);
    plugin_ = module.create(&editorHost_.host);
    const auto* params = extension<clap_plugin_params_t>(plugin_, CLAP_EXT_PARAMS);
    const auto* gui = extension<clap_plugin_gui_t>(plugin_, CLAP_EXT_GUI);
    ASSERT_NE(gui, nullptr);
    const clap_id mode = paramId(plugin_, params, "Effect Mode");
    ASSERT_TRUE(plugin_->activate(plugin_, 48000, 1, 256));
    ClapBytes before;
    ASSERT_TRUE(extension<clap_plugin_state_t>(plugin_, CLAP_EXT_STATE)->save(plugin_, &before.out));
    ASSERT_EQ(value(mode), 0);

    ASSERT_TRUE(gui->create(plugin_, CLAP_WINDOW_API_X11, false));
    clap_window_t parent{CLAP_WINDOW_API_X11, {}};
    parent.x11 = window.id();
    ASSERT_TRUE(gui->set_parent(plugin_, &parent));
    ASSERT_TRUE(gui->show(plugin_));
    ASSERT_TRUE(idleUntil([&] { return window.showsAChild(); }));

    // The edit, with nothing processed or flushed: the host reads it and saves it.
    window.click(isolator->frame.midX(), isolator->frame.midY());
    EXPECT_TRUE(idleUntil([&] { return value(mode) == kIsolator; })) << "the panel's edit is not the host's";
    EXPECT_EQ(savedMode(), kIsolator);
    EXPECT_GE(editorHost_.flushRequests, 1) << "the host is not asked for a flush";

    // A state loaded before anything is processed holds through the next process call, and the
    // host is not told of the edit it replaced.
    ASSERT_TRUE(extension<clap_plugin_state_t>(plugin_, CLAP_EXT_STATE)->load(plugin_, &before.in));
    EXPECT_EQ(value(mode), 0);
    ClapEvents processed;
    processOneBlock(processed);
    EXPECT_EQ(value(mode), 0);
    EXPECT_EQ(savedMode(), 0);
    EXPECT_TRUE(processed.sentValues(mode).empty());

    // The panel shows the loaded state: ISOLATOR is no longer its mode, so a click selects it
    // again, and a flush hands the host that edit.
    const int requestsBefore = editorHost_.flushRequests;
    idleRounds(10);
    window.click(isolator->frame.midX(), isolator->frame.midY());
    EXPECT_TRUE(idleUntil([&] { return value(mode) == kIsolator; })) << "the panel still shows the edit the state replaced";
    EXPECT_GT(editorHost_.flushRequests, requestsBefore);
    ClapEvents flushed;
    params->flush(plugin_, &flushed.in, &flushed.out);
    EXPECT_EQ(flushed.sentValues(mode), std::vector<double>{kIsolator});

    gui->destroy(plugin_);
    plugin_->deactivate(plugin_);
    plugin_->destroy(plugin_);
}

INSTANTIATE_TEST_SUITE_P(Variants, ClapEditor,
                         ::testing::Values(ClapVariant{"tolvane.clap", "com.marlowen.tolvane", 2},
                                           ClapVariant{"tolvane-mono.clap", "com.marlowen.tolvane.mono", 1}));

}  // namespace
}  // namespace tolvane::test
