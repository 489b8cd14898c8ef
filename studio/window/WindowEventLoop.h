#pragma once

#include "platform/dispatch/MainLoop.h"

#include <functional>

class QuitSignals;

namespace DGL {
class Application;
}

namespace tolvane::studio {

// The application's main thread: the toolkit's events, the main loop's work and the window's
// update in turn, asleep in between until the window system or the main loop has something, so
// an open window where nothing changes costs no time.
//
// A quit, from the menu, the window's close button or a signal, ends the turn it comes in. The
// toolkit's own quitting state is not enough: a window it shows after its quit (the effect's
// view arriving in that very turn) makes it forget the quit, and the loop would go on with its
// window gone.
class WindowEventLoop {
public:
    WindowEventLoop(DGL::Application& app, MainLoop& loop);
    WindowEventLoop(const WindowEventLoop&) = delete;
    WindowEventLoop& operator=(const WindowEventLoop&) = delete;

    // Closes the toolkit's windows and ends run() before it sleeps again. Main thread.
    void quit();
    bool quitting() const;

    // Turns until a quit: SIGTERM or SIGINT noted by `signals` is one. Each turn runs the
    // toolkit's events, the main loop's due work and `update`, then sleeps in `wait`.
    void run(QuitSignals& signals, const std::function<void()>& update, const MainLoop::Waiter& wait);

private:
    DGL::Application& app_;
    MainLoop& loop_;
    bool quitRequested_ = false;
};

}  // namespace tolvane::studio
