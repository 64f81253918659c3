#pragma once
// The far end of a test's TCP connections on 127.0.0.1, in plain blocking sockets: a listener at a port
// the system chose that takes the one connection the test expects, sends on it and reads back what it
// brought. Every wait is bounded. One thread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ky::test {

class LoopbackFarEnd {
public:
    /// Listens; port() is 0 when it could not.
    LoopbackFarEnd();
    ~LoopbackFarEnd();
    LoopbackFarEnd(const LoopbackFarEnd&) = delete;
    LoopbackFarEnd& operator=(const LoopbackFarEnd&) = delete;

    std::uint16_t port() const { return port_; }
    /// Takes the connection from 127.0.0.1:`from` (for 0, the first to come) and closes any other that
    /// comes first: a process of another test that dials a port it believes closed, or its own from an
    /// earlier run, may reach this one. False when none came within kPatience.
    bool accept(std::uint16_t from);
    /// Makes `fd`, a connection dialled from this end, the one it sends on and reads.
    void adopt(int fd);
    /// False when the connection took fewer than all of `bytes`.
    bool send(std::string_view bytes);
    /// `count` bytes of the connection (fewer when it ended first, or after kPatience), or for a count of
    /// 0 what came within 200 ms or before its end.
    std::string receive(std::size_t count);

private:
    void replaceConnection(int fd);

    int listener_ = -1;
    int connection_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace ky::test
