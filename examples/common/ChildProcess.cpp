/*
 * Spawns a program with its stdout on a pipe, then polls the pipe and the child's state from the
 * caller's thread. start() sets pid_ and outFd_; readLines() empties the pipe and closes it at its
 * end, while running() collects the exit status and is what wait() and signal() go through. Output
 * and process end separately, so a child may be reaped with lines still in the pipe.
 */
#include "common/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

extern char** environ;

namespace ky::demo {

ChildProcess::~ChildProcess() {
    if (running()) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    if (outFd_ >= 0) ::close(outFd_);
}

bool ChildProcess::start(const std::vector<std::string>& argv, const std::string& stderrPath) {
    if (argv.empty() || pid_ > 0) return false;
    int pipeFds[2];
    // Close-on-exec keeps other children from inheriting the write end, which would hold off end
    // of file here; the copy made by adddup2 does not carry the flag.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        error_ = std::strerror(errno);
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    if (!stderrPath.empty())
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderrPath.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Its own process group: a terminal's Ctrl-C reaches only the parent, which stops its children in
    // order, one signal each.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const int rc = posix_spawn(&pid_, argv[0].c_str(), &actions, &attributes, args.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    if (rc != 0) {
        ::close(pipeFds[0]);
        pid_ = -1;
        error_ = "cannot start " + argv[0] + ": " + std::strerror(rc);
        return false;
    }
    outFd_ = pipeFds[0];
    return true;
}

std::vector<std::string> ChildProcess::readLines(int timeoutMs) {
    std::vector<std::string> lines;
    if (outFd_ < 0) return lines;
    pollfd pfd{outFd_, POLLIN, 0};
    if (::poll(&pfd, 1, timeoutMs) <= 0) return lines;
    char buf[4096];
    const ssize_t n = ::read(outFd_, buf, sizeof buf);
    if (n <= 0) {
        // A result of 0 is end of file; an interrupted read keeps the pipe for the next call.
        if (n == 0 || errno != EINTR) {
            ::close(outFd_);
            outFd_ = -1;
        }
        return lines;
    }
    pending_.append(buf, static_cast<std::size_t>(n));
    // Text after the last newline waits in pending_: reading "ab\ncd" returns ab and keeps cd.
    for (std::size_t nl; (nl = pending_.find('\n')) != std::string::npos; pending_.erase(0, nl + 1))
        lines.push_back(pending_.substr(0, nl));
    return lines;
}

bool ChildProcess::running() {
    if (pid_ <= 0 || ended_) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
    ended_ = true;
    // A child ended by SIGKILL, signal 9, gives 137.
    exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
}

bool ChildProcess::wait(double timeoutSeconds) {
    // A timeout of 0.5 s gives at most 51 sleeps of 10 ms, and 0 still allows one.
    const long steps = static_cast<long>(timeoutSeconds * 100) + 1;
    for (long i = 0; i < steps && running(); ++i) {
        timespec ts{0, 10 * 1000 * 1000};
        ::nanosleep(&ts, nullptr);
    }
    return !running();
}

void ChildProcess::signal(int signal) {
    // An ended child keeps its pid until running() reaps it, so the signal cannot reach a process
    // that reused the number.
    if (running()) ::kill(pid_, signal);
}

}  // namespace ky::demo
