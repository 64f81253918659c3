/*
 * Splits into two processes joined by a socket pair. start() forks, the child binds and sends back
 * its port, and start() returns an object only once a nonzero port has arrived. From then on the
 * child runs a single poll loop over the control socket, the listener and its connections, and
 * received() exchanges one byte for a copy of the counts.
 */
#include "Support/OtherUserListener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <vector>

namespace ky::test {

namespace {

// The child: its own user's socket, and a count of every byte sent to it. Ends with its control socket,
// or after a minute at most.
[[noreturn]] void serve(int control, std::uint16_t port) {
    alarm(60);
    std::uint16_t bound = 0;
    int listener = -1;
    // The group goes first: once the uid is dropped, the process no longer has the right to change
    // its gid.
    if (setgid(OtherUserListener::kUid) == 0 && setuid(OtherUserListener::kUid) == 0) {
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            listen(listener, 16) == 0 &&
            getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            bound = ntohs(address.sin_port);
    }
    // A port of 0 tells the parent that some step above failed. _exit skips the exit handlers and
    // stdio buffers the child inherited from the test program.
    if (write(control, &bound, sizeof bound) != sizeof bound || bound == 0) _exit(1);
    OtherUserListener::Received received;
    std::vector<int> connections;
    char buffer[65536];
    for (;;) {
        // Rebuilt each round: entry 0 is the control socket, 1 the listener, and connections start
        // at 2. One accepted in this round is first polled in the next.
        std::vector<pollfd> fds{{control, POLLIN, 0}, {listener, POLLIN, 0}};
        for (int c : connections) fds.push_back({c, POLLIN, 0});
        if (poll(fds.data(), fds.size(), -1) < 0) continue;
        if (fds[0].revents) {
            char ask;
            // End of file here means the parent closed its end or died, so the child leaves too.
            if (read(control, &ask, 1) != 1) _exit(0);
            if (write(control, &received, sizeof received) != sizeof received) _exit(0);
        }
        if (fds[1].revents & POLLIN) {
            const int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0) {
                connections.push_back(c);
                ++received.connections;
            }
        }
        for (std::size_t i = 2; i < fds.size(); ++i) {
            // Any event counts, not just POLLIN: a hangup or error must reach read() and be
            // closed, or poll() would return at once forever.
            if (!fds[i].revents) continue;
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                received.bytes += static_cast<std::uint64_t>(n);
            } else {
                close(fds[i].fd);
                std::erase(connections, fds[i].fd);
            }
        }
    }
}

bool readWithin(int fd, void* into, std::size_t size) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 2000) == 1 && read(fd, into, size) == static_cast<ssize_t>(size);
}

}  // namespace

std::unique_ptr<OtherUserListener> OtherUserListener::start(std::uint16_t port) {
    if (geteuid() != 0) return nullptr;
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return nullptr;
    const pid_t child = fork();
    if (child < 0) {
        close(pair[0]);
        close(pair[1]);
        return nullptr;
    }
    if (child == 0) {
        // Were this copy of the parent's end left open, the child would never see end of file when
        // the parent goes.
        close(pair[0]);
        serve(pair[1], port);
    }
    close(pair[1]);
    // Owned before the port is read, so a failed start still kills and reaps the child through the
    // destructor.
    std::unique_ptr<OtherUserListener> listener(new OtherUserListener(child, pair[0], 0));
    if (!readWithin(pair[0], &listener->port_, sizeof listener->port_) || listener->port_ == 0)
        return nullptr;
    return listener;
}

OtherUserListener::~OtherUserListener() {
    close(control_);
    // SIGKILL comes before the wait so that waitpid() cannot hang on a child that has not noticed
    // the closed socket.
    kill(child_, SIGKILL);
    waitpid(child_, nullptr, 0);
}

std::optional<OtherUserListener::Received> OtherUserListener::received() {
    const char ask = 'r';
    Received r;
    if (write(control_, &ask, 1) != 1 || !readWithin(control_, &r, sizeof r)) return std::nullopt;
    return r;
}

}  // namespace ky::test
