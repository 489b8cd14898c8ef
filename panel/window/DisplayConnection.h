#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace tolvane::panel {

// A connection to the X server that DISPLAY names, held while this process may open windows. An
// X server whose last client leaves resets, and a window's own connection made meanwhile fails:
// a check that connected and left again would reset a server the process is the only client of,
// right before its window connects.
class DisplayConnection {
public:
    // The connection, once the server has also taken (and let go) a second one, as the window's
    // own will be; none, with the reason in words, when DISPLAY is unset, no server answers there
    // or it takes no second client.
    static std::unique_ptr<DisplayConnection> open(std::string* reason);
    ~DisplayConnection();
    DisplayConnection(const DisplayConnection&) = delete;
    DisplayConnection& operator=(const DisplayConnection&) = delete;

private:
    friend class ChildWindowWatch;
    explicit DisplayConnection(void* display) : display_(display) {}
    void* display_;
};

// Tells, through a held connection, when the server has destroyed a child of `parent` that
// another connection made: a window's toolkit keeps its own connection, and what it sends there
// is handled in the server's own time, so a round trip here says nothing about it. The watch
// sees every change to `parent`'s children made after it was set up, and stops at its end.
class ChildWindowWatch {
public:
    ChildWindowWatch(DisplayConnection& connection, uint64_t parent);
    ~ChildWindowWatch();
    ChildWindowWatch(const ChildWindowWatch&) = delete;
    ChildWindowWatch& operator=(const ChildWindowWatch&) = delete;

    // Waits until the server has destroyed `child`, or `parent` with it, for at most `limit`.
    // True once it has (at once when `parent` was gone before the watch began).
    bool waitUntilDestroyed(uint64_t child, std::chrono::milliseconds limit);

private:
    void* display_;
    uint64_t parent_;
    bool parentExists_ = false;
};

// Tells the user on standard error that no window can open, and why:
// "Tolvane: cannot open a window on DISPLAY <value>: <reason>".
void reportCannotOpenWindow(const std::string& reason);

}  // namespace tolvane::panel
