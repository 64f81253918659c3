/*
 * Opens non-blocking TCP connections to a local port and drives them with poll, so that no peer
 * can hold the test beyond its limit. Connecting has two steps, starting and awaiting the outcome,
 * used both by the single client and by the flood. Sending and watching for a close try the call
 * first and poll for the time left only when it could not go on. A client owns its descriptor,
 * with -1 for none.
 */
#include "Support/HostileClient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <utility>

#include "tools/Loopback.h"

namespace ky::test {

namespace {

using Clock = std::chrono::steady_clock;

// Never negative, because poll takes a negative timeout as waiting forever; a passed deadline
// gives 0, a mere look.
int millisecondsLeft(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// A non-blocking socket whose connect to 127.0.0.1:port is under way (or done); -1 on failure.
int startConnect(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const sockaddr_in address = tools::loopbackAddress(port);
    // A non-blocking connect normally reports EINPROGRESS, which means under way and not failed.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
        errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A socket becomes ready on a refused connect too, so readiness alone proves nothing; SO_ERROR
// holds the outcome, and 0 means connected.
bool awaitConnected(int fd, Clock::time_point deadline) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, millisecondsLeft(deadline)) != 1) return false;
    int error = 0;
    socklen_t length = sizeof error;
    return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

}  // namespace

std::optional<HostileClient> HostileClient::connect(std::uint16_t port, std::chrono::milliseconds limit) {
    const int fd = startConnect(port);
    if (fd < 0) return std::nullopt;
    if (!awaitConnected(fd, Clock::now() + limit)) {
        ::close(fd);
        return std::nullopt;
    }
    return HostileClient(fd);
}

HostileClient::HostileClient(HostileClient&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

HostileClient& HostileClient::operator=(HostileClient&& other) noexcept {
    // The descriptor held before goes to the other object, whose destructor closes it.
    std::swap(fd_, other.fd_);
    return *this;
}

HostileClient::~HostileClient() {
    if (fd_ >= 0) ::close(fd_);
}

bool HostileClient::send(std::string_view bytes, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n > 0) {
            // The kernel may take only part: if 3 of 10 bytes went, the loop goes on with the
            // other 7.
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        // EAGAIN means the send buffer is full, and EINTR that a signal came in; both go on to the
        // poll below, while any other error ends the send.
        if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
        pollfd p{fd_, POLLOUT, 0};
        if (::poll(&p, 1, millisecondsLeft(deadline)) != 1) return false;
    }
    return true;
}

bool HostileClient::closedByPeer(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    char sink[4096];
    for (;;) {
        const ssize_t n = ::recv(fd_, sink, sizeof sink, 0);
        if (n == 0) return true;
        if (n < 0 && errno != EAGAIN && errno != EINTR) return true;  // reset
        // Data sent before the close has to be drained, as the end of the stream shows only after
        // it.
        if (n > 0) continue;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, millisecondsLeft(deadline)) != 1) return false;
    }
}

// Counts completed connects only, while the open list also holds those still pending. With held at
// 2, a third socket closes the first.
std::size_t connectFlood(std::uint16_t port, std::chrono::milliseconds duration, std::size_t held) {
    const auto end = Clock::now() + duration;
    std::deque<int> open;
    std::size_t connects = 0;
    while (Clock::now() < end) {
        const int fd = startConnect(port);
        if (fd < 0) continue;  // out of ports or descriptors for a moment
        // A full accept queue holds a connect back; a flood does not wait for it.
        if (awaitConnected(fd, std::min(end, Clock::now() + std::chrono::milliseconds(100)))) ++connects;
        // Kept even when the wait ran out, so an unfinished connect goes on occupying the host
        // until its turn to be closed.
        open.push_back(fd);
        while (open.size() > held) {
            ::close(open.front());
            open.pop_front();
        }
    }
    // Whatever is still open when the time is up is closed here, so the flood leaves no
    // descriptors behind.
    for (int fd : open) ::close(fd);
    return connects;
}

}  // namespace ky::test
