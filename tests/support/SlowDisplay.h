#pragma once

// A display in front of a real X server that can be made slow: once slowed, what its clients
// send reaches the server a while later, as through a slow link or to a server busy elsewhere;
// what the server sends passes at once. It shows what a client takes for granted about when the
// server has handled its requests.

#include "tests/support/VirtualScreen.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace tolvane::test {

class SlowDisplay {
public:
    // Passes everything on to the server of display `server` (":N").
    explicit SlowDisplay(const std::string& server)
        : serverPath_(socketPath(server.substr(1))),
          number_(std::to_string(freeDisplay())),
          name_(":" + number_),
          stop_(eventfd(0, EFD_CLOEXEC)) {
        listening_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_un address = addressOf(socketPath(number_));
        if (bind(listening_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || listen(listening_, 16) != 0) {
            ::close(listening_);
            listening_ = -1;
            return;
        }
        acceptor_ = std::thread([this] { acceptClients(); });
    }
    ~SlowDisplay() {
        const uint64_t one = 1;
        (void)!write(stop_, &one, sizeof one);
        if (acceptor_.joinable()) acceptor_.join();
        // No link is added any more.
        for (auto& thread : links_) thread.join();
        for (const int fd : linkFds_) ::close(fd);
        if (listening_ >= 0) ::close(listening_);
        ::unlink(socketPath(number_).c_str());
        ::close(stop_);
    }
    SlowDisplay(const SlowDisplay&) = delete;
    SlowDisplay& operator=(const SlowDisplay&) = delete;

    bool ready() const { return listening_ >= 0; }
    const std::string& name() const { return name_; }
    // From now on, what a client sends reaches the server `delay` after it was sent.
    void slowDown(std::chrono::milliseconds delay) { delayMs_ = delay.count(); }

private:
    static std::string socketPath(const std::string& number) { return "/tmp/.X11-unix/X" + number; }
    static sockaddr_un addressOf(const std::string& path) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        return address;
    }

    // Waits until `fd` is readable; false once the display is stopping.
    bool readable(int fd, int timeoutMs = -1) const {
        pollfd fds[2] = {{fd, POLLIN, 0}, {stop_, POLLIN, 0}};
        while (poll(fds, 2, timeoutMs) < 0 && errno == EINTR) {
        }
        return (fds[1].revents & POLLIN) == 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
    }
    bool stopping() const {
        pollfd stop{stop_, POLLIN, 0};
        return poll(&stop, 1, 0) > 0;
    }

    void acceptClients() {
        while (readable(listening_)) {
            const int client = accept4(listening_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            const int server = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const sockaddr_un address = addressOf(serverPath_);
            if (connect(server, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
                ::close(server);
                ::close(client);
                continue;
            }
            linkFds_.insert(linkFds_.end(), {client, server});
            links_.emplace_back([this, client, server] { pass(client, server, true); });
            links_.emplace_back([this, client, server] { pass(server, client, false); });
        }
    }

    // Copies `from` to `to` until `from` ends; what goes up to the server waits out the delay. The
    // end reaches the other side, whose own end then follows.
    void pass(int from, int to, bool up) {
        char buffer[65536];
        while (readable(from)) {
            const ssize_t n = read(from, buffer, sizeof buffer);
            if (n <= 0) break;
            if (up) {
                const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(delayMs_.load());
                while (!stopping() && std::chrono::steady_clock::now() < due) std::this_thread::sleep_for(1ms);
            }
            if (!sendAll(to, buffer, static_cast<std::size_t>(n))) break;
        }
        ::shutdown(to, SHUT_WR);
    }

    static bool sendAll(int fd, const char* data, std::size_t size) {
        while (size > 0) {
            const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
            if (n <= 0) return false;
            data += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }

    const std::string serverPath_;
    const std::string number_;
    const std::string name_;
    const int stop_;
    int listening_ = -1;
    std::atomic<int64_t> delayMs_{0};
    std::thread acceptor_;
    // The acceptor's until it is joined.
    std::vector<std::thread> links_;
    std::vector<int> linkFds_;
};

}  // namespace tolvane::test
