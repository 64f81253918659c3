#pragma once
// ChildProcess: one program started by the demo (or a test) in a process group of its own, its stdout
// read back line by line through a pipe, its stderr sent to a file. Only this object signals or reaps
// its child, by its pid. One thread.

#include <sys/types.h>

#include <string>
#include <vector>

namespace ky::demo {

class ChildProcess {
public:
    ChildProcess() = default;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    /// A child still running is killed and reaped, so none outlives its owner.
    ~ChildProcess();

    /// Starts argv[0] (a path) with `argv`. Its stderr goes to `stderrPath`, or stays the caller's when
    /// empty. False with error() when it could not be started.
    bool start(const std::vector<std::string>& argv, const std::string& stderrPath);
    const std::string& error() const { return error_; }

    /// The complete lines the child has written to stdout since the last call; waits at most
    /// `timeoutMs` for the first byte (0: does not wait).
    std::vector<std::string> readLines(int timeoutMs);
    /// True once stdout has closed (the child exited or closed it).
    bool outputClosed() const { return outFd_ < 0; }

    /// Reaps the child if it has ended; true while it runs.
    bool running();
    /// Waits up to `timeoutSeconds` for the end; true when it ended.
    bool wait(double timeoutSeconds);
    /// The exit status once ended: the exit code, or 128 + the signal that ended it.
    int exitCode() const { return exitCode_; }

    /// Sends `signal` to the child while it runs.
    void signal(int signal);

private:
    pid_t pid_ = -1;
    int outFd_ = -1;
    bool ended_ = false;
    int exitCode_ = -1;
    std::string pending_;
    std::string error_;
};

}  // namespace ky::demo
