#pragma once
// A helper program run as a second process for a cross-process test. Its stdin and stdout are one line
// to the test (a tools::ChildProcess): the test sends command lines and reads the lines the helper writes
// back (see PeerChannel for the helper's side). Every read waits a bounded time; the helper is ended and
// reaped when the object goes. The test's own thread only.

#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "Support/Eventually.h"
#include "tools/ChildProcess.h"

namespace ky::test {

class PeerProcess {
public:
    /// Starts the helper `program` built beside the tests (KY_PEER_DIR) with `args`; throws when it cannot.
    PeerProcess(const std::string& program, const std::vector<std::string>& args);
    /// Ends the line (a helper stops at the end of its input) and waits up to 5 s; the child process then
    /// kills and reaps what is left.
    ~PeerProcess();
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    /// Sends `command` and returns the helper's reply to it; nothing when none came within `limit`.
    std::optional<std::string> ask(const std::string& command, std::chrono::milliseconds limit = kPatience);
    /// The helper's next event line (lines it writes on its own, e.g. a notification that arrived).
    std::optional<std::string> nextEvent(std::chrono::milliseconds limit = kPatience);

    void signal(int signal) { child_.signal(signal); }
    /// Waits up to `limit` for the helper to end and reaps it; true when it ended.
    bool wait(std::chrono::milliseconds limit = kPatience);

private:
    std::optional<std::string> next(const std::string& prefix, std::chrono::milliseconds limit);

    tools::ChildProcess child_;
    std::deque<std::string> lines_;  // read, not yet asked for
};

}  // namespace ky::test
