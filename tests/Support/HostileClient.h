#pragma once
// Raw TCP clients on 127.0.0.1 that talk to a host as a stranger on the machine would: connect and stay
// silent, send a part of a header, wrong lines, or connect as fast as one thread can. Every wait is
// bounded; the test's own thread (or one it owns) only.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace ky::test {

class HostileClient {
public:
    /// A connection to 127.0.0.1:`port`; nothing when none came up within `limit`.
    static std::optional<HostileClient> connect(std::uint16_t port,
                                                std::chrono::milliseconds limit = std::chrono::seconds(2));
    HostileClient(HostileClient&& other) noexcept;
    HostileClient& operator=(HostileClient&& other) noexcept;
    HostileClient(const HostileClient&) = delete;
    HostileClient& operator=(const HostileClient&) = delete;
    ~HostileClient();

    /// Sends all of `bytes` unless the peer has closed or `limit` passes; false then.
    bool send(std::string_view bytes, std::chrono::milliseconds limit = std::chrono::seconds(2));
    /// Whether the peer closed the connection (end of stream or reset) within `limit`; what it sends
    /// meanwhile is read and dropped.
    bool closedByPeer(std::chrono::milliseconds limit);

private:
    explicit HostileClient(int fd) : fd_(fd) {}
    int fd_ = -1;
};

/// Connects to 127.0.0.1:`port` as fast as one thread can for `duration`, keeping up to `held`
/// connections open (closing the oldest first) and never sending a byte; returns the connects made.
std::size_t connectFlood(std::uint16_t port, std::chrono::milliseconds duration, std::size_t held);

}  // namespace ky::test
