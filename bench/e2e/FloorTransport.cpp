/*
 * Moves messages that carry no length: a header line up to its newline, then a payload whose size
 * both ends know beforehand. plainRead must therefore be given the size that plainSend sends, or
 * it would take payload bytes for a header. plainDrain ignores this framing and counts bytes until
 * the sender closes. Both readers accept a connection of their own and close it, so one listener
 * serves run after run.
 */
#include "e2e/FloorTransport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "e2e/Fail.h"
#include "tools/Loopback.h"

namespace ky::e2e {

int plainListener(std::uint16_t* port) {
    const int fd = tools::listenOnLoopback(port, 4);
    if (fd < 0) fail("plain listener failed");
    return fd;
}

int plainConnect(std::uint16_t port) {
    const int fd = tools::connectToLoopback(port);
    if (fd < 0) fail("plain connect failed");
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

void plainSend(int fd, std::string_view head, const void* payload, std::size_t size) {
    iovec parts[2] = {{const_cast<char*>(head.data()), head.size()}, {const_cast<void*>(payload), size}};
    for (int index = 0; index < 2;) {
        // A write may stop anywhere, so the parts are moved past what went out: with a head of 300
        // bytes and a payload of 1000, a write of 500 finishes the head and leaves 800 of the
        // payload. The payload must not be empty, as a write of nothing returns 0 and counts as a
        // failure.
        const ssize_t sent = writev(fd, parts + index, 2 - index);
        if (sent <= 0) fail("plain write failed");
        for (auto done = static_cast<std::size_t>(sent); done > 0 && index < 2;) {
            const std::size_t part = std::min(done, parts[index].iov_len);
            parts[index].iov_base = static_cast<char*>(parts[index].iov_base) + part;
            parts[index].iov_len -= part;
            done -= part;
            if (parts[index].iov_len == 0) ++index;
        }
    }
}

void plainRead(int listener, std::uint64_t frames, std::size_t payloadSize, Deliveries& deliveries) {
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) fail("plain accept failed");
    std::vector<std::uint8_t> buffer(64 * 1024);
    std::vector<std::uint8_t> payload(payloadSize);
    std::size_t begin = 0, end = 0;
    for (std::uint64_t f = 0; f < frames; ++f) {
        const std::uint8_t* newline = nullptr;
        while (!(newline = static_cast<const std::uint8_t*>(
                     std::memchr(buffer.data() + begin, '\n', end - begin)))) {
            // The unread bytes move to the front to make room for the rest of the line. A line
            // that fills all 64 KiB leaves recv no room, and its 0 ends the run.
            std::memmove(buffer.data(), buffer.data() + begin, end - begin);
            end -= begin;
            begin = 0;
            const ssize_t n = recv(fd, buffer.data() + end, buffer.size() - end, 0);
            if (n <= 0) fail("plain read failed");
            end += static_cast<std::size_t>(n);
        }
        const std::string_view line(reinterpret_cast<const char*>(buffer.data() + begin),
                                    static_cast<std::size_t>(newline - buffer.data()) - begin);
        const auto at = line.find("\"timestamp\":");
        const double timestamp =
            at == std::string_view::npos ? NAN : std::strtod(line.data() + at + 12, nullptr);
        begin = static_cast<std::size_t>(newline - buffer.data()) + 1;
        // The buffer may already hold the next header too: only this payload's bytes are taken,
        // and `begin` stays at what follows.
        const std::size_t buffered = std::min(end - begin, payloadSize);
        std::memcpy(payload.data(), buffer.data() + begin, buffered);
        begin += buffered;
        for (std::size_t have = buffered; have < payloadSize;) {
            const ssize_t n = recv(fd, payload.data() + have, payloadSize - have, MSG_WAITALL);
            if (n <= 0) fail("plain read failed");
            have += static_cast<std::size_t>(n);
        }
        deliveries.frame(payload.data(), payloadSize, timestamp, Receiver::Plain);
    }
    close(fd);
}

std::uint64_t plainDrain(int listener) {
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) fail("plain accept failed");
    std::vector<std::uint8_t> buffer(64 * 1024);
    std::uint64_t total = 0;
    for (ssize_t n; (n = recv(fd, buffer.data(), buffer.size(), 0)) != 0;
         total += static_cast<std::uint64_t>(n))
        if (n < 0) fail("plain drain failed");
    close(fd);
    return total;
}

}  // namespace ky::e2e
