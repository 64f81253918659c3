#pragma once
// A listener on 127.0.0.1 that belongs to another user, as a stranger on the machine would hold a port
// the broadcaster dials: a child process forked from the test, which drops to an unprivileged uid before
// it makes its socket, accepts every connection and counts what they send. Needs root (CI runs as root).
// The test's own thread only; the child is killed and reaped when the object goes.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>

namespace ky::test {

class OtherUserListener {
public:
    /// The uid the listener runs as ("nobody").
    static constexpr uid_t kUid = 65534;

    /// Listening on `port` (0: one the system chooses); nothing when this process is not root or the
    /// port cannot be had.
    static std::unique_ptr<OtherUserListener> start(std::uint16_t port = 0);
    ~OtherUserListener();
    OtherUserListener(const OtherUserListener&) = delete;
    OtherUserListener& operator=(const OtherUserListener&) = delete;

    std::uint16_t port() const { return port_; }

    struct Received {
        std::uint64_t connections = 0;
        std::uint64_t bytes = 0;
    };
    /// What every connection has sent so far; nothing when the child does not answer within 2 s.
    std::optional<Received> received();

private:
    OtherUserListener(pid_t child, int control, std::uint16_t port)
        : child_(child), control_(control), port_(port) {}
    pid_t child_;
    int control_;  // a socket pair's end: a byte asks, the child answers with its counts
    std::uint16_t port_;
};

}  // namespace ky::test
