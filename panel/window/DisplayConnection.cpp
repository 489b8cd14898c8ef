#include "panel/window/DisplayConnection.h"

#include <X11/Xlib.h>

#include <poll.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

// Apart from the window's code, whose toolkit names clash with Xlib's.
namespace tolvane::panel {

namespace {

const char* displayVariable() {
    const char* name = std::getenv("DISPLAY");
    return name != nullptr && *name != '\0' ? name : nullptr;
}

// Xlib reports every connection's errors to one process-wide handler. While a trap is set, errors
// of its connection (about windows of other clients, which may be gone) are noted here instead;
// the others go on to the handler that was set before. X calls run on one thread per process.
class ErrorTrap {
public:
    explicit ErrorTrap(Display* display) {
        trapped_ = display;
        caught_ = false;
        before_ = XSetErrorHandler(note);
    }
    ~ErrorTrap() {
        XSetErrorHandler(before_);
        trapped_ = nullptr;
    }
    ErrorTrap(const ErrorTrap&) = delete;
    ErrorTrap& operator=(const ErrorTrap&) = delete;

    // Whether a request sent through the trapped connection since the trap was set failed.
    bool failed() const {
        XSync(trapped_, False);
        return caught_;
    }

private:
    static int note(Display* display, XErrorEvent* event) {
        if (display == trapped_) {
            caught_ = true;
            return 0;
        }
        return before_ != nullptr ? before_(display, event) : 0;
    }

    static inline thread_local Display* trapped_ = nullptr;
    static inline thread_local bool caught_ = false;
    static inline thread_local XErrorHandler before_ = nullptr;
};

// Sets the events `parent` reports through `display`; false when `parent` is gone.
bool selectWindowEvents(Display* display, uint64_t parent, long mask) {
    const ErrorTrap trap(display);
    XSelectInput(display, static_cast<Window>(parent), mask);
    return !trap.failed();
}

}  // namespace

std::unique_ptr<DisplayConnection> DisplayConnection::open(std::string* reason) {
    const auto fail = [reason](const char* why) {
        if (reason != nullptr) *reason = why;
        return nullptr;
    };
    if (displayVariable() == nullptr) return fail("DISPLAY is not set");
    Display* kept = XOpenDisplay(nullptr);
    if (kept == nullptr) return fail("no X server answers there");
    // The window connects on its own; a server at its client limit would refuse it, and the
    // toolkit does not survive that.
    Display* probe = XOpenDisplay(nullptr);
    if (probe == nullptr) {
        XCloseDisplay(kept);
        return fail("the X server takes no further client");
    }
    XCloseDisplay(probe);
    return std::unique_ptr<DisplayConnection>(new DisplayConnection(kept));
}

DisplayConnection::~DisplayConnection() { XCloseDisplay(static_cast<Display*>(display_)); }

ChildWindowWatch::ChildWindowWatch(DisplayConnection& connection, uint64_t parent)
    : display_(connection.display_), parent_(parent) {
    // The parent's own end, and its children's, from the moment the server has handled this.
    parentExists_ = selectWindowEvents(static_cast<Display*>(display_), parent_, StructureNotifyMask | SubstructureNotifyMask);
}

ChildWindowWatch::~ChildWindowWatch() {
    auto* display = static_cast<Display*>(display_);
    if (parentExists_) (void)selectWindowEvents(display, parent_, NoEventMask);
    // Nothing else reads this connection: what the watch was told goes with it.
    while (XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
    }
}

bool ChildWindowWatch::waitUntilDestroyed(uint64_t child, std::chrono::milliseconds limit) {
    if (!parentExists_) return true;
    auto* display = static_cast<Display*>(display_);
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type != DestroyNotify) continue;
            const Window gone = event.xdestroywindow.window;
            if (gone == static_cast<Window>(child) || gone == static_cast<Window>(parent_)) return true;
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd readable{ConnectionNumber(display), POLLIN, 0};
        (void)poll(&readable, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
    }
}

void reportCannotOpenWindow(const std::string& reason) {
    const char* name = displayVariable();
    std::fprintf(stderr, "Tolvane: cannot open a window on DISPLAY %s: %s\n", name != nullptr ? name : "(unset)",
                 reason.c_str());
    std::fflush(stderr);
}

}  // namespace tolvane::panel
