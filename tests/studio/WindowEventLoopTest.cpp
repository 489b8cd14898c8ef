// The studio's main-thread loop on a private X server: a quit ends it, whenever it comes.

#include "studio/window/WindowEventLoop.h"

#include "panel/window/WindowEvents.h"
#include "platform/dispatch/QuitSignals.h"
#include "studio/window/CairoSurface.h"
#include "tests/support/TempFolder.h"
#include "tests/support/VirtualScreen.h"

#include "Application.hpp"

#include <gtest/gtest.h>

namespace tolvane::studio {
namespace {

using namespace std::chrono_literals;

struct BlankDelegate final : SurfaceDelegate {
    void draw(cairo_t*, double, double) override {}
};

// A quit that lands in the turn that also shows a window inside the studio's (the effect's view
// arriving as the user quits) ends the loop: the toolkit alone forgets its quit once it shows a
// window again, and the studio went on with its window gone.
TEST(WindowEventLoopTest, AQuitInTheTurnThatShowsAChildWindowEndsTheLoop) {
    test::TempFolder scratch;
    test::VirtualDisplay screen(scratch.file("xvfb.log"));
    ASSERT_TRUE(screen.ready());
    QuitSignals signals;
    MainLoop loop;
    DGL::Application app(true);
    BlankDelegate delegate;
    CairoSurface window(app, delegate, 300, 200, "Tolvane");
    std::unique_ptr<CairoSurface> child;
    WindowEventLoop events(app, loop);

    loop.post([&] {
        events.quit();
        child = std::make_unique<CairoSurface>(app, window.nativeWindowHandle(), delegate, Rect{10, 10, 100, 50});
    });
    bool stranded = false;
    // Only a loop that missed the quit is still there to run this.
    loop.postAfter(20s, [&] {
        stranded = true;
        app.quit();
    });
    events.run(signals, [] {}, [](int wakeFd, std::optional<std::chrono::nanoseconds> timeout) {
        panel::waitForWindowEvents(nullptr, wakeFd, timeout);
    });
    EXPECT_FALSE(stranded);
    EXPECT_TRUE(events.quitting());
}

}  // namespace
}  // namespace tolvane::studio
