#include "studio/window/WindowEventLoop.h"

#include "platform/dispatch/QuitSignals.h"

#include "Application.hpp"

namespace tolvane::studio {

WindowEventLoop::WindowEventLoop(DGL::Application& app, MainLoop& loop) : app_(app), loop_(loop) {}

void WindowEventLoop::quit() {
    quitRequested_ = true;
    app_.quit();
}

bool WindowEventLoop::quitting() const { return quitRequested_ || app_.isQuitting(); }

void WindowEventLoop::run(QuitSignals& signals, const std::function<void()>& update, const MainLoop::Waiter& wait) {
    while (!quitting()) {
        if (signals.takeRequest()) quit();
        app_.idle();
        loop_.runPending();
        // Nothing new (an effect view arriving, say) is shown in the turn that quits.
        if (quitting()) break;
        update();
        if (quitting()) break;
        loop_.waitForWork(wait);
    }
}

}  // namespace tolvane::studio
