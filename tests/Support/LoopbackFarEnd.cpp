/*
 * Works on two descriptors: a listening one held for the object's life and at most one connection,
 * which accept() and adopt() both put in place through replaceConnection(). send() and receive()
 * use that connection, so one of those two calls comes first. Until then it is -1, which poll()
 * ignores, so receive() waits out its time and returns an empty string.
 */
#include "Support/LoopbackFarEnd.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "Support/Eventually.h"
#include "tools/Loopback.h"

namespace ky::test {

using namespace std::chrono_literals;

LoopbackFarEnd::LoopbackFarEnd() {
    listener_ = tools::listenOnLoopback(&port_, 8);
}

LoopbackFarEnd::~LoopbackFarEnd() {
    replaceConnection(-1);
    if (listener_ >= 0) ::close(listener_);
}

bool LoopbackFarEnd::accept(std::uint16_t from) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (listener_ >= 0 && std::chrono::steady_clock::now() < deadline) {
        pollfd p{listener_, POLLIN, 0};
        // Waits in slices of 100 ms so that the deadline is checked again even when nobody dials.
        if (::poll(&p, 1, 100) != 1) continue;
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        const int fd = ::accept4(listener_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
        if (fd < 0) continue;
        if (from == 0 || ntohs(peer.sin_port) == from) {
            replaceConnection(fd);
            return true;
        }
        ::close(fd);
    }
    return false;
}

void LoopbackFarEnd::adopt(int fd) {
    replaceConnection(fd);
}

bool LoopbackFarEnd::send(std::string_view bytes) {
    // MSG_NOSIGNAL turns a write to a closed connection into a false result instead of a SIGPIPE
    // that would end the test program.
    return ::send(connection_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
}

std::string LoopbackFarEnd::receive(std::size_t count) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + (count ? kPatience : 200ms);
    // A count of 0 never meets its target, so only the deadline, the peer's close or an error ends
    // the loop.
    while (got.size() < count || count == 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{connection_, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) break;
        char chunk[65536];
        const ssize_t n = ::recv(connection_, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        got.append(chunk, static_cast<std::size_t>(n));
    }
    return got;
}

void LoopbackFarEnd::replaceConnection(int fd) {
    if (connection_ >= 0) ::close(connection_);
    connection_ = fd;
}

}  // namespace ky::test
