#pragma once
// The broadcaster's line to the host process: forks it, then carries commands one way and results the
// other on two pipes, and the host's acknowledgements of frames on a third.

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "e2e/PipeLines.h"

namespace ky::e2e {

class HostLink {
public:
    /// Forks the host for `appGroup`, pinned to `core` (-1: not pinned), and waits until it listens. Call
    /// it before this process starts a single thread, so that the host is a whole process.
    HostLink(const std::string& appGroup, int core);
    HostLink(const HostLink&) = delete;
    HostLink& operator=(const HostLink&) = delete;

    /// Sends `command`; the host's first answer to it ("ok" when it is ready for the run).
    std::string ask(const std::string& command);
    /// The host's next line: the report of a run.
    std::string result(int timeoutMs = 30000) { return results_.next(timeoutMs); }
    int ackFd() const { return ackFd_; }
    /// The floor's plain listener in the host.
    std::uint16_t plainPort() const { return plainPort_; }

    void quit();
    /// Waits up to 5 s for the host to end, then kills it; reaps it either way.
    void reap();

private:
    pid_t pid_ = -1;
    int controlFd_ = -1;
    int ackFd_ = -1;
    LineReader results_{-1};
    std::uint16_t plainPort_ = 0;
};

}  // namespace ky::e2e
