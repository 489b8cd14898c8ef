/*
 * Starts an extension process and talks to it over a socket pair through one connection thread per
 * process. launch spawns the executable with its end of the pair at descriptor 3 and starts
 * State::run. That loop polls a wake eventfd, the socket and a pidfd. It sends queued messages,
 * hands pongs, replies and other messages to their handlers, expires overdue requests and pings
 * the extension. Callers on other threads only enqueue and register requests, under State's mutex.
 * Once the connection is lost, pending requests get an empty reply, the queue is dropped, onLost
 * runs unless the connection is closing, and the child is reaped or killed. The destructor sets
 * `closing`, wakes the thread and joins it.
 */
#include "platform/audiotoolbox/remote/ExtensionConnection.h"

#include "platform/audiotoolbox/remote/ExtensionProtocol.h"
#include "platform/audiotoolbox/remote/MessageSocket.h"
#include "platform/os/Log.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace remote {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// The child finds its socket here, and is told the number by "--serve-fd".
constexpr int kChildSocketFd = 3;
// How long a process that closed its end is given to exit on its own before it is killed.
constexpr auto kExitGrace = std::chrono::milliseconds(1000);

void setErrno(Error* error, std::string what, int code) {
    setError(error, "ExtensionConnection", -1, std::move(what) + ": " + std::strerror(code));
}

const OSLog& connectionLog() {
    static const OSLog log("com.marlowen.tolvane", "ExtensionConnection");
    return log;
}

// Returns -1 when the call is unavailable at build time or fails; run then polls no pid
// descriptor, and reapChild sleeps in 5 ms steps instead.
int openPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

struct Outgoing {
    std::string text;
    // Closed once sent, when dropped after loss, or when State is destroyed.
    int fd = -1;  // owned
};

struct Pending {
    Clock::time_point deadline;
    RequestLimit limit;
    ExtensionConnection::ReplyHandler onReply;
};

// How a process that ended on its own ended, from its wait status.
std::string describeExit(int status) {
    if (WIFEXITED(status)) return "the extension process exited with status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "the extension process was ended by signal " + std::to_string(WTERMSIG(status));
    return "the extension process ended";
}

}  // namespace

struct ExtensionConnection::State {
    State(int socketFd, pid_t childPid, ConnectionTiming connectionTiming, MessageHandler message, LostHandler lost)
        : socket(socketFd), pid(childPid), timing(connectionTiming), onMessage(std::move(message)),
          onLost(std::move(lost)) {
        // Any write adds to the counter, so several wakes before a poll cost one read in run.
        wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        pidFd = openPidfd(pid);
    }
    ~State() {
        if (wakeFd >= 0) ::close(wakeFd);
        if (pidFd >= 0) ::close(pidFd);
        for (auto& item : outgoing)
            if (item.fd >= 0) ::close(item.fd);
    }

    void wake() const {
        const uint64_t one = 1;
        (void)!write(wakeFd, &one, sizeof one);
    }

    void enqueue(std::string text, int fd) {
        {
            std::lock_guard lock(mutex);
            // Once lost, the message is dropped and its descriptor closed below; the thread is
            // woken either way.
            if (alive) {
                outgoing.push_back({std::move(text), fd});
                fd = -1;
            }
        }
        if (fd >= 0) ::close(fd);
        wake();
    }

    // Nothing once the connection is lost: markLost has failed the pending requests already, so
    // one added now would never be answered. `onReply` is left to the caller then.
    std::optional<uint64_t> addPending(RequestLimit limit, ReplyHandler& onReply) {
        std::lock_guard lock(mutex);
        if (!alive) return std::nullopt;
        const uint64_t id = nextId++;
        pending.emplace(id, Pending{Clock::now() + limit.wait, limit, std::move(onReply)});
        // Makes the next pingIfDue send a ping at once, without waiting for pingInterval.
        pingWanted = true;
        return id;
    }

    // Returns an empty handler for an unknown id: one already expired or failed, or id 0, which
    // nextId, starting at 1, never gives out.
    ReplyHandler takePending(uint64_t id) {
        std::lock_guard lock(mutex);
        const auto found = pending.find(id);
        if (found == pending.end()) return {};
        ReplyHandler handler = std::move(found->second.onReply);
        pending.erase(found);
        return handler;
    }

    void run();
    void flushOutgoing();
    void receiveOne();
    void dispatch(json message);
    void expirePending();
    void pingIfDue();
    std::optional<Clock::time_point> nextWake() const;
    void markLost(std::string reason);
    void markClosed();
    std::optional<int> reapChild(bool giveGrace);

    MessageSocket socket;
    const pid_t pid;
    const ConnectionTiming timing;
    const MessageHandler onMessage;
    const LostHandler onLost;
    int wakeFd = -1;
    int pidFd = -1;
    std::thread thread;
    // Atomic so onConnectionThread can compare it from any thread.
    std::atomic<std::thread::id> threadId{};  // set by the thread itself
    std::atomic<bool> closing{false};
    // Once set, markLost and markClosed do nothing more, and run only waits for `closing`.
    bool lostOnThread = false;  // connection thread only
    bool reaped = false;        // connection thread only

    mutable std::mutex mutex;
    bool alive = true;
    std::string lostReason;
    std::deque<Outgoing> outgoing;
    std::map<uint64_t, Pending> pending;
    uint64_t nextId = 1;

    // Set when a request is registered, cleared when pingIfDue sends a ping.
    bool pingWanted = false;  // a request went out since the last ping; under `mutex`

    // Pings (connection thread only).
    Clock::time_point nextPing = Clock::now();
    // Set while a ping awaits its pong; at most one is out at a time.
    std::optional<uint64_t> pingId;
    Clock::time_point pingSentAt;
};

// Each item is taken under the lock but sent without it, so callers can enqueue meanwhile; an item
// that would block goes back to the front to keep the order, and run then polls for POLLOUT.
void ExtensionConnection::State::flushOutgoing() {
    for (;;) {
        Outgoing item;
        {
            std::lock_guard lock(mutex);
            if (outgoing.empty()) return;
            item = std::move(outgoing.front());
            outgoing.pop_front();
        }
        const SendResult result = socket.sendText(item.text, item.fd, /*wait=*/false);
        if (result == SendResult::wouldBlock) {
            std::lock_guard lock(mutex);
            outgoing.push_front(std::move(item));
            return;
        }
        if (item.fd >= 0) ::close(item.fd);
        if (result == SendResult::closed) {
            markClosed();
            return;
        }
    }
}

// Taken by value: a reply moves on to its handler instead of being copied.
void ExtensionConnection::State::dispatch(json message) {
    const std::string kind = opOf(message);
    if (kind == op::pong) {
        // A pong with any other id is ignored; a missing id reads as 0, which never matches.
        if (pingId && message.value("id", uint64_t{0}) == *pingId) pingId.reset();
        return;
    }
    if (kind == op::reply) {
        const uint64_t id = message.value("id", uint64_t{0});
        // The handler runs on this thread, outside the mutex, so it may call back into the
        // connection.
        if (ReplyHandler handler = takePending(id)) handler(std::move(message));
        return;
    }
    // A message without an op is dropped.
    if (!kind.empty() && onMessage) onMessage(message);
}

void ExtensionConnection::State::receiveOne() {
    int passedFd = -1;
    std::string unreadable;
    auto message = socket.receive(&passedFd, &unreadable);
    if (passedFd >= 0) ::close(passedFd);  // the extension has no descriptors to give
    if (!message) {
        markClosed();
        return;
    }
    // Nothing it sends after a malformed message can be trusted: it does not speak the protocol.
    if (message->is_discarded()) {
        markLost("the extension sent a malformed message (" + unreadable + "); the host ended it");
        return;
    }
    // nlohmann's value() throws when "id" holds the wrong type, which lands here.
    try {
        dispatch(std::move(*message));
    } catch (const std::exception& e) {
        // A field of the wrong type, or a number its field cannot hold.
        markLost(std::string("the extension sent a malformed message (") + e.what() + "); the host ended it");
    }
}

void ExtensionConnection::State::expirePending() {
    // Handlers are collected under the lock and called after it is released.
    std::vector<ReplyHandler> expired;
    std::optional<std::chrono::milliseconds> hungFor;  // the wait of an expiry that ends the connection
    {
        std::lock_guard lock(mutex);
        const auto now = Clock::now();
        for (auto it = pending.begin(); it != pending.end();) {
            if (it->second.deadline > now) {
                ++it;
                continue;
            }
            // Of several expiries that end the connection, the longest wait is reported: waits of
            // 500 ms and 2000 ms give 2000 ms.
            if (it->second.limit.onExpiry == RequestLimit::OnExpiry::endConnection)
                hungFor = std::max(hungFor.value_or(it->second.limit.wait), it->second.limit.wait);
            else
                connectionLog().info("process " + std::to_string(pid) + ": a request went unanswered within " +
                                     inMilliseconds(it->second.limit.wait) + "; it failed, the extension goes on");
            expired.push_back(std::move(it->second.onReply));
            it = pending.erase(it);
        }
    }
    // It answers pings but not its requests (its main thread is stuck, say): as useless as one
    // that answers nothing.
    if (hungFor)
        markLost("the extension did not answer a request within " + inMilliseconds(*hungFor) + "; the host ended it");
    for (auto& handler : expired)
        if (handler) handler(std::nullopt);
}

// While a ping is out, it is only checked against `unresponsive`; otherwise a new ping goes when
// pingInterval has passed or a request asked for one.
void ExtensionConnection::State::pingIfDue() {
    const auto now = Clock::now();
    if (pingId) {
        if (now - pingSentAt >= timing.unresponsive)
            markLost("the extension did not answer a ping within " + inMilliseconds(timing.unresponsive) +
                     "; the host ended it");
        return;
    }
    uint64_t id = 0;
    {
        std::lock_guard lock(mutex);
        // A request asks at once whether the extension is still there: it needs the answer.
        if (now < nextPing && !pingWanted) return;
        pingWanted = false;
        // Pings draw from the same counter as requests, so their ids never coincide.
        id = nextId++;
    }
    pingId = id;
    pingSentAt = now;
    nextPing = now + timing.pingInterval;
    enqueue(json{{"op", op::ping}, {"id", id}}.dump(), -1);
}

std::optional<Clock::time_point> ExtensionConnection::State::nextWake() const {
    // Always a value: while the connection is live, run's poll never waits forever, only up to the
    // clamp of 60 s.
    Clock::time_point next = pingId ? pingSentAt + timing.unresponsive : nextPing;
    std::lock_guard lock(mutex);
    for (const auto& [id, entry] : pending) next = std::min(next, entry.deadline);
    return next;
}

// The socket ended or refused a send: the process is ending, or it closed the connection.
// Given a moment to exit, an ended process says how it ended.
void ExtensionConnection::State::markClosed() {
    // The process is reaped with a grace period before markLost, so the reason can name how it
    // exited.
    if (lostOnThread) return;
    const std::optional<int> status = reapChild(/*giveGrace=*/true);
    markLost(status ? describeExit(*status) : "the extension closed its connection; the host ended it");
}

void ExtensionConnection::State::markLost(std::string reason) {
    if (lostOnThread) return;
    lostOnThread = true;
    // A process that stopped answering is of no use any more; one that exited is reaped here.
    if (const std::optional<int> status = reapChild(/*giveGrace=*/false); status && reason.empty())
        reason = describeExit(*status);
    if (reason.empty()) reason = "the extension process ended";
    connectionLog().error("process " + std::to_string(pid) + ": " + reason);
    std::map<uint64_t, Pending> failed;
    {
        std::lock_guard lock(mutex);
        alive = false;
        lostReason = std::move(reason);
        failed.swap(pending);
        for (auto& item : outgoing)
            if (item.fd >= 0) ::close(item.fd);
        outgoing.clear();
    }
    for (auto& [id, entry] : failed)
        if (entry.onReply) entry.onReply(std::nullopt);
    // No onLost while the connection is closing.
    if (!closing.load() && onLost) onLost();
}

// The wait status of a process that ended on its own (within the grace, when given one);
// nothing when it had to be killed or was reaped before.
std::optional<int> ExtensionConnection::State::reapChild(bool giveGrace) {
    // `reaped` keeps waitpid to one reap. The socket is shut down first so the process sees the
    // connection end.
    if (reaped) return std::nullopt;
    reaped = true;
    socket.shutdown();
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return status;
    if (giveGrace) {
        const auto until = Clock::now() + kExitGrace;
        while (Clock::now() < until) {
            if (waitpid(pid, &status, WNOHANG) == pid) return status;
            if (pidFd >= 0) {
                pollfd exited{pidFd, POLLIN, 0};
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
                (void)poll(&exited, 1, static_cast<int>(std::max<int64_t>(left.count(), 1)));
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
    }
    kill(pid, SIGKILL);
    // Retries the blocking wait through signal interruptions until the killed process is reaped.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::nullopt;
}

void ExtensionConnection::State::run() {
    threadId.store(std::this_thread::get_id());
    while (!closing.load()) {
        if (!lostOnThread) {
            flushOutgoing();
            expirePending();
            pingIfDue();
        }
        // The wake descriptor is always polled; the socket and pidfd only while the connection is
        // live.
        pollfd fds[3] = {{wakeFd, POLLIN, 0}, {-1, 0, 0}, {-1, 0, 0}};
        nfds_t count = 1;
        if (!lostOnThread) {
            bool wantWrite = false;
            {
                std::lock_guard lock(mutex);
                wantWrite = !outgoing.empty();
            }
            fds[count++] = {socket.fd(), static_cast<short>(POLLIN | (wantWrite ? POLLOUT : 0)), 0};
            if (pidFd >= 0) fds[count++] = {pidFd, POLLIN, 0};
        }
        int waitMs = -1;
        if (!lostOnThread) {
            if (const auto next = nextWake()) {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now());
                // A deadline 250.3 ms away gives 251 ms; one already past gives 0, so poll returns
                // at once.
                waitMs = static_cast<int>(std::clamp<int64_t>(left.count(), 0, 60'000));
            }
        }
        // Any poll error other than EINTR ends the loop.
        if (poll(fds, count, waitMs) < 0 && errno != EINTR) break;
        if (fds[0].revents & POLLIN) {
            uint64_t drained = 0;
            (void)!read(wakeFd, &drained, sizeof drained);
        }
        if (lostOnThread || closing.load()) continue;
        // Readable data is taken before a hangup is acted on, so messages sent just before the end
        // are still read.
        if (fds[1].revents & POLLIN) receiveOne();
        else if (fds[1].revents & (POLLHUP | POLLERR)) markClosed();
        if (!lostOnThread && count > 2 && (fds[2].revents & POLLIN)) {
            // The process is gone; read what it managed to send first.
            pollfd rest{socket.fd(), POLLIN, 0};
            while (!lostOnThread && poll(&rest, 1, 0) > 0 && (rest.revents & POLLIN)) receiveOne();
            markLost("");
        }
    }
    // Ended by `closing` without a loss: pending requests fail here, and onLost is not called.
    if (!lostOnThread) {
        std::map<uint64_t, Pending> failed;
        {
            std::lock_guard lock(mutex);
            alive = false;
            failed.swap(pending);
        }
        for (auto& [id, entry] : failed)
            if (entry.onReply) entry.onReply(std::nullopt);
    }
    // After a loss, reapChild has run already and returns at once.
    reapChild(/*giveGrace=*/true);
}

std::string inMilliseconds(std::chrono::milliseconds span) { return std::to_string(span.count()) + " ms"; }

ExtensionConnection::ExtensionConnection(std::shared_ptr<State> state) : state_(std::move(state)) {}

std::unique_ptr<ExtensionConnection> ExtensionConnection::launch(const std::filesystem::path& executable,
                                                                 const std::vector<std::string>& arguments,
                                                                 ConnectionTiming timing, MessageHandler onMessage,
                                                                 LostHandler onLost, Error* error) {
    int fds[2];
    if (!MessageSocket::makePair(fds)) {
        setErrno(error, "cannot create the control socket", errno);
        return nullptr;
    }
    // The child's end must not already sit where it is to be moved, or dup2 would keep it
    // close-on-exec.
    if (fds[1] == kChildSocketFd) {
        // Gives the lowest free descriptor from 4 up, so dup2 below really copies it to 3 and
        // clears close-on-exec.
        const int moved = fcntl(fds[1], F_DUPFD_CLOEXEC, kChildSocketFd + 1);
        ::close(fds[1]);
        fds[1] = moved;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], kChildSocketFd);
    // The child's standard input reads /dev/null; its standard output and error are inherited.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);

    // The child sees its own path as argv[0], then "--serve-fd 3", then the caller's arguments.
    std::vector<std::string> argumentTexts{executable.string(), "--serve-fd", std::to_string(kChildSocketFd)};
    argumentTexts.insert(argumentTexts.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& text : argumentTexts) argv.push_back(text.data());
    argv.push_back(nullptr);

    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, executable.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (spawned != 0) {
        ::close(fds[0]);
        setErrno(error, "cannot start " + executable.string(), spawned);
        return nullptr;
    }
    // The thread holds its own reference, so State outlives this object when the thread is
    // detached.
    auto state = std::make_shared<State>(fds[0], pid, timing, std::move(onMessage), std::move(onLost));
    state->thread = std::thread([state] { state->run(); });
    return std::unique_ptr<ExtensionConnection>(new ExtensionConnection(state));
}

ExtensionConnection::~ExtensionConnection() {
    state_->closing.store(true);
    state_->wake();
    // A thread cannot join itself.
    if (onConnectionThread()) {
        // Destroyed from one of its own handlers: the thread finishes and reaps on its own.
        state_->thread.detach();
    } else {
        state_->thread.join();
    }
}

void ExtensionConnection::send(json message, int passedFd) {
    // The caller keeps its own descriptor; a failed duplicate gives -1, and the message goes
    // without one.
    const int fd = passedFd >= 0 ? fcntl(passedFd, F_DUPFD_CLOEXEC, 0) : -1;
    state_->enqueue(message.dump(), fd);
}

void ExtensionConnection::request(json message, RequestLimit limit, ReplyHandler onReply, int passedFd) {
    // addPending moves onReply only when it registers it; otherwise the handler is still here and
    // is called at once with no reply.
    const auto id = state_->addPending(limit, onReply);
    if (!id) {
        if (onReply) onReply(std::nullopt);
        return;
    }
    // The id is assigned only after registration, so no reply can arrive before its pending entry
    // exists.
    message["id"] = *id;
    send(std::move(message), passedFd);
}

std::optional<json> ExtensionConnection::requestAndWait(json message, RequestLimit limit, int passedFd) {
    // On the connection thread the wait could never end, since that thread is the one that
    // delivers the reply.
    if (onConnectionThread()) return std::nullopt;
    struct Waiter {
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
        std::optional<json> reply;
    };
    auto waiter = std::make_shared<Waiter>();
    request(
        std::move(message), limit,
        [waiter](std::optional<json> reply) {
            std::lock_guard lock(waiter->mutex);
            waiter->reply = std::move(reply);
            waiter->finished = true;
            waiter->done.notify_all();
        },
        passedFd);
    std::unique_lock lock(waiter->mutex);
    // The wait ends when the handler runs: with the reply, or with nothing on expiry, loss or
    // close.
    waiter->done.wait(lock, [&] { return waiter->finished; });
    return std::move(waiter->reply);
}

std::string ExtensionConnection::lostReason() const {
    std::lock_guard lock(state_->mutex);
    return state_->lostReason;
}

bool ExtensionConnection::isAlive() const {
    // Becomes false on loss and when run ends by closing.
    std::lock_guard lock(state_->mutex);
    return state_->alive;
}

pid_t ExtensionConnection::processIdentifier() const { return state_->pid; }

const ConnectionTiming& ExtensionConnection::timing() const { return state_->timing; }

bool ExtensionConnection::onConnectionThread() const { return state_->threadId.load() == std::this_thread::get_id(); }

}  // namespace remote
