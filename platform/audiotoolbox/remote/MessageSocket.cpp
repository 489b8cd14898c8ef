/*
 * Wraps one end of a Unix sequenced-packet socket so that each sendmsg or recvmsg call moves
 * exactly one JSON text, optionally with one descriptor in an SCM_RIGHTS control message. send
 * serializes the value and hands it to sendText. receive reads into a buffer of kMaxMessage bytes
 * owned by the object, takes any passed descriptor, then parses with a nesting bound. The object
 * owns its descriptor and closes it when destroyed, while shutdown only stops traffic so that a
 * blocked reader wakes.
 */
#include "platform/audiotoolbox/remote/MessageSocket.h"

#include "platform/foundation/JSONReading.h"

#include <cerrno>
#include <cstring>

#include <sys/socket.h>
#include <unistd.h>

namespace remote {

bool MessageSocket::makePair(int fds[2]) { return socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) == 0; }

MessageSocket::MessageSocket(int fd) : fd_(fd), buffer_(kMaxMessage) {}

MessageSocket::~MessageSocket() {
    if (fd_ >= 0) close(fd_);
}

SendResult MessageSocket::send(const nlohmann::json& message, int passedFd, bool wait) const {
    return sendText(message.dump(), passedFd, wait);
}

SendResult MessageSocket::sendText(const std::string& text, int passedFd, bool wait) const {
    iovec part{const_cast<char*>(text.data()), text.size()};
    msghdr header{};
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    // Sized for exactly one descriptor and aligned so that CMSG_FIRSTHDR and CMSG_DATA may treat
    // it as a cmsghdr.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    if (passedFd >= 0) {
        header.msg_control = control;
        header.msg_controllen = sizeof control;
        cmsghdr* item = CMSG_FIRSTHDR(&header);
        item->cmsg_level = SOL_SOCKET;
        item->cmsg_type = SCM_RIGHTS;
        item->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(item), &passedFd, sizeof(int));
    }
    // MSG_NOSIGNAL turns a vanished peer into an EPIPE failure, reported as closed, instead of a
    // SIGPIPE that would end this process.
    const int flags = MSG_NOSIGNAL | (wait ? 0 : MSG_DONTWAIT);
    for (;;) {
        if (sendmsg(fd_, &header, flags) >= 0) return SendResult::sent;
        // A signal arrived before anything went out, so the same packet is tried again.
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return SendResult::wouldBlock;
        return SendResult::closed;
    }
}

std::optional<nlohmann::json> MessageSocket::receive(int* receivedFd, std::string* malformed) {
    if (receivedFd) *receivedFd = -1;
    iovec part{buffer_.data(), buffer_.size()};
    msghdr header{};
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    ssize_t length = 0;
    do {
        // MSG_CMSG_CLOEXEC makes a received descriptor close-on-exec as it arrives, matching the
        // ends made by makePair.
        length = recvmsg(fd_, &header, MSG_CMSG_CLOEXEC);
    } while (length < 0 && errno == EINTR);
    // Zero is the peer's orderly end and a negative value any failure other than EINTR; both mean
    // no more messages rather than a malformed one.
    if (length <= 0) return std::nullopt;

    for (cmsghdr* item = CMSG_FIRSTHDR(&header); item != nullptr; item = CMSG_NXTHDR(&header, item)) {
        if (item->cmsg_level != SOL_SOCKET || item->cmsg_type != SCM_RIGHTS) continue;
        int fd = -1;
        std::memcpy(&fd, CMSG_DATA(item), sizeof(int));
        // Only the first descriptor goes to the caller; any further one, or every one when
        // receivedFd is null, is closed here so it does not leak.
        if (receivedFd && *receivedFd < 0) *receivedFd = fd;
        else close(fd);
    }
    // A discarded value, unlike nullopt, tells the caller the connection is still there but this
    // packet was refused.
    const auto refuse = [malformed](std::string why) {
        if (malformed) *malformed = std::move(why);
        return nlohmann::json(nlohmann::json::value_t::discarded);
    };
    // A packet longer than the buffer is cut short and flagged MSG_TRUNC, so it is refused instead
    // of parsing a prefix.
    if (header.msg_flags & MSG_TRUNC) return refuse("larger than " + std::to_string(kMaxMessage) + " bytes");
    // Control data that did not fit the one-descriptor buffer sets MSG_CTRUNC.
    if (header.msg_flags & MSG_CTRUNC) return refuse("more than one descriptor");
    std::string why;
    auto message = parseBoundedJSON<nlohmann::json>(std::string_view(buffer_.data(), static_cast<std::size_t>(length)), &why);
    if (message.is_discarded()) return refuse(std::move(why));
    return message;
}

void MessageSocket::shutdown() const { ::shutdown(fd_, SHUT_RDWR); }

}  // namespace remote
