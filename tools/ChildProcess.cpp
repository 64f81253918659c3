/*
 * Starts a program with posix_spawn and talks to it over a Unix socket pair, whose other end
 * becomes the child's stdout and, for commands, its stdin too. After start(), readLines() gathers
 * output in pending_ and hands out whole lines, while running() polls waitpid and stores the exit
 * code. Waiting, signalling and destruction all ask running() first, so a pid it has reaped is not
 * signalled again.
 */
#include "tools/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

extern char** environ;

namespace ky::tools {

ChildProcess::~ChildProcess() {
    // running() reaps a child that has already ended, so SIGKILL is sent only when there is still
    // one to end; the blocking waitpid then leaves no zombie.
    if (running()) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    if (lineFd_ >= 0) ::close(lineFd_);
}

bool ChildProcess::start(const std::vector<std::string>& argv, const std::string& stderrPath, Input input) {
    // pid_ keeps its value after the child ends, so an object starts one child at most; a failed
    // start leaves it at -1 and can be tried again.
    if (argv.empty() || pid_ > 0) return false;
    // A socket rather than a pipe: one line carries both directions, and a send to a child that is gone
    // fails instead of raising SIGPIPE.
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        error_ = std::strerror(errno);
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
    if (input == Input::Commands) posix_spawn_file_actions_adddup2(&actions, ends[1], STDIN_FILENO);
    if (!stderrPath.empty())
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderrPath.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Its own process group: a terminal's Ctrl-C reaches only the parent, which stops its children in
    // order, one signal each.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    // Group 0 means a new group whose id is the child's own pid.
    posix_spawnattr_setpgroup(&attributes, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // posix_spawn returns the error number rather than setting errno, hence strerror(rc) below.
    const int rc = posix_spawn(&pid_, argv[0].c_str(), &actions, &attributes, args.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    ::close(ends[1]);
    if (rc != 0) {
        ::close(ends[0]);
        pid_ = -1;
        error_ = "cannot start " + argv[0] + ": " + std::strerror(rc);
        return false;
    }
    // The parent's copy of ends[1] is closed by now; if it were open, reading would not reach end
    // of file when the child goes.
    lineFd_ = ends[0];
    return true;
}

bool ChildProcess::send(const std::string& line) {
    if (lineFd_ < 0) return false;
    const std::string whole = line + "\n";
    // A stream socket may take only part of the line, so the loop goes on from the first unsent
    // byte.
    for (std::size_t done = 0; done < whole.size();) {
        const ssize_t n = ::send(lineFd_, whole.data() + done, whole.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

void ChildProcess::endInput() {
    // Shuts the sending direction only; closing the descriptor would also cut off the child's
    // output.
    if (lineFd_ >= 0) ::shutdown(lineFd_, SHUT_WR);
}

std::vector<std::string> ChildProcess::readLines(int timeoutMs) {
    std::vector<std::string> lines;
    if (lineFd_ < 0) return lines;
    pollfd pfd{lineFd_, POLLIN, 0};
    if (::poll(&pfd, 1, timeoutMs) <= 0) return lines;
    char buf[4096];
    const ssize_t n = ::read(lineFd_, buf, sizeof buf);
    if (n <= 0) {
        // End of file or an error other than EINTR closes our end, which makes outputClosed()
        // true. An unfinished last line stays in pending_ and is not returned.
        if (n == 0 || errno != EINTR) {
            ::close(lineFd_);
            lineFd_ = -1;
        }
        return lines;
    }
    // A read may cut a line anywhere: "on" gives no line, then "e\ntwo" gives "one" and leaves
    // "two" pending.
    pending_.append(buf, static_cast<std::size_t>(n));
    for (std::size_t nl; (nl = pending_.find('\n')) != std::string::npos; pending_.erase(0, nl + 1))
        lines.push_back(pending_.substr(0, nl));
    return lines;
}

bool ChildProcess::running() {
    if (pid_ <= 0 || ended_) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
    ended_ = true;
    // exit 3 gives 3; an end by SIGTERM, signal 15, gives 143.
    exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
}

bool ChildProcess::wait(double timeoutSeconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
    // The child is checked before the deadline, so a timeout of 0 still reaps one that has ended.
    while (running()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

void ChildProcess::signal(int signal) {
    if (running()) ::kill(pid_, signal);
}

}  // namespace ky::tools
