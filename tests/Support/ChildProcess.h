#pragma once
// A helper program run as a second process for a cross-process test. Its stdin and stdout are one
// local socket to the test: the test sends command lines and reads the lines the helper writes back
// (see PeerChannel for the helper's side). Every read waits a bounded time; the helper is ended and
// reaped when the object goes. The test's own thread only.

#include <sys/types.h>

#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "Support/Eventually.h"

namespace ky::test {

class ChildProcess {
public:
    /// Starts the helper `program` built beside the tests (KY_PEER_DIR) with `args`.
    ChildProcess(const std::string& program, const std::vector<std::string>& args);
    /// Ends the line (a helper stops at the end of its input), waits up to 5 s, then kills and reaps.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }

    /// Sends `command` and returns the helper's reply to it; nothing when none came within `limit`.
    std::optional<std::string> ask(const std::string& command, std::chrono::milliseconds limit = kPatience);
    /// The helper's next event line (lines it writes on its own, e.g. a notification that arrived).
    std::optional<std::string> nextEvent(std::chrono::milliseconds limit = kPatience);

    void signal(int signal);
    /// Waits up to `limit` for the helper to end and reaps it; its wait status.
    std::optional<int> wait(std::chrono::milliseconds limit = kPatience);

private:
    std::optional<std::string> next(const std::string& prefix, std::chrono::milliseconds limit);

    pid_t pid_ = -1;
    int fd_ = -1;
    bool reaped_ = false;
    std::string partial_;
    std::deque<std::string> lines_;
};

}  // namespace ky::test
