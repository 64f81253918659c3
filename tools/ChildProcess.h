#pragma once
// ChildProcess: one program started in a process group of its own, its stdout read back line by line,
// its stderr sent to a file or left the caller's. Its stdin stays the caller's, or is the same line as
// its stdout, so that the caller sends it commands. Only this object signals or reaps its child, by its
// pid. One thread.

#include <sys/types.h>

#include <string>
#include <vector>

namespace ky::tools {

class ChildProcess {
public:
    /// What the child reads on stdin.
    enum class Input {
        Inherited,  // the caller's stdin
        Commands,   // the lines sent with send()
    };

    ChildProcess() = default;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    /// A child still running is killed and reaped, so none outlives its owner.
    ~ChildProcess();

    /// Starts argv[0] (a path) with `argv`. Its stderr goes to `stderrPath`, or stays the caller's when
    /// empty. False with error() when it could not be started.
    bool start(const std::vector<std::string>& argv, const std::string& stderrPath,
               Input input = Input::Inherited);
    const std::string& error() const { return error_; }

    /// Sends `line` and a newline to the child's stdin (Input::Commands); false when the child is gone.
    bool send(const std::string& line);
    /// The child reads the end of its input; its stdout stays open.
    void endInput();

    /// The complete lines the child has written to stdout since the last call; waits at most
    /// `timeoutMs` for the first byte (0: does not wait).
    std::vector<std::string> readLines(int timeoutMs);
    /// True once stdout has closed (the child exited or closed it).
    bool outputClosed() const { return lineFd_ < 0; }

    /// Reaps the child if it has ended; true while it runs.
    bool running();
    /// Waits up to `timeoutSeconds` for the end; true when it ended.
    bool wait(double timeoutSeconds);
    /// The exit status once ended: the exit code, or 128 + the signal that ended it.
    int exitCode() const { return exitCode_; }

    /// Sends `signal` to the child while it runs.
    void signal(int signal);
    /// The child's process id once started (-1 before), for reading what /proc tells of it.
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int lineFd_ = -1;  // our end of the child's stdout (and stdin, for Input::Commands)
    bool ended_ = false;
    int exitCode_ = -1;
    std::string pending_;
    std::string error_;
};

}  // namespace ky::tools
