#pragma once
// A LoopbackFarEnd in a process of another user (the UserListenerPeer helper), driven over its line, so
// that the listener and the connections it takes are that user's sockets. The test's own thread.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "Support/PeerProcess.h"

namespace ky::test {

class UserFarEnd {
public:
    /// Another user than this process's takes root (a test skips before, without it); a helper that
    /// cannot become `uid` or listen fails the test, and port() is 0.
    explicit UserFarEnd(uid_t uid);

    std::uint16_t port() const { return port_; }
    /// Takes the first connection to come; false when none came within kPatience.
    bool accept();
    /// What LoopbackFarEnd::receive(count) gives on the connection taken.
    std::string receive(std::size_t count);

private:
    PeerProcess helper_;
    std::uint16_t port_ = 0;
};

}  // namespace ky::test
