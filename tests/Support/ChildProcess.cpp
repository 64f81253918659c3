/*
 * Starts a helper program with one end of a socket pair as its stdin and stdout, and talks to it
 * in lines over the other end. Commands go out through ask(); whatever comes back is cut into
 * lines and queued, and next() hands out the first queued line with the wanted prefix, so replies
 * and events can arrive interleaved. The process is reaped once, either by wait() or by the
 * destructor, and the reaped flag keeps later calls off its pid.
 */
#include "Support/ChildProcess.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <thread>

#include "Support/PeerChannel.h"

extern char** environ;

namespace ky::test {

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args) {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        throw std::runtime_error("socketpair failed");
    std::string path = std::string(KY_PEER_DIR) + "/" + program;
    std::vector<char*> argv{path.data()};
    std::vector<std::string> copies = args;
    // argv takes pointers to mutable characters, so the arguments are copied first; path and
    // copies must stay unchanged until the spawn returns.
    for (std::string& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Both ends are close-on-exec, but the duplicates made by dup2 are not, so the helper keeps
    // just descriptors 0 and 1 of the pair.
    posix_spawn_file_actions_adddup2(&actions, ends[1], 0);
    posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
    int failed = posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The helper must hold the only copies of its end: with this one open, its exit would never
    // show as end of stream here.
    close(ends[1]);
    fd_ = ends[0];
    // posix_spawn returns the error number itself. The destructor does not run for a constructor
    // that throws, so the descriptor is closed here.
    if (failed) {
        close(fd_);
        throw std::runtime_error("cannot start " + path);
    }
}

ChildProcess::~ChildProcess() {
    // Closing comes before waiting, since the end of its input is what tells the helper to stop.
    if (fd_ >= 0) close(fd_);
    if (!reaped_ && !wait(std::chrono::seconds(5))) {
        kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
}

std::optional<std::string> ChildProcess::ask(const std::string& command, std::chrono::milliseconds limit) {
    std::string line = command + "\n";
    if (send(fd_, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size()))
        return std::nullopt;
    return next(PeerChannel::kReply, limit);
}

std::optional<std::string> ChildProcess::nextEvent(std::chrono::milliseconds limit) {
    return next(PeerChannel::kEvent, limit);
}

std::optional<std::string> ChildProcess::next(const std::string& prefix, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Lines queued by earlier calls are searched first. Those with another prefix stay in
        // order, so an event read while waiting for a reply is still there for nextEvent().
        for (auto it = lines_.begin(); it != lines_.end(); ++it)
            if (it->starts_with(prefix)) {
                std::string found = it->substr(prefix.size());
                lines_.erase(it);
                return found;
            }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        // The remainder is cut to whole milliseconds, so less than one left counts as time up.
        if (left.count() <= 0) return std::nullopt;
        pollfd p{fd_, POLLIN, 0};
        int ready = poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return std::nullopt;
        char chunk[4096];
        ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;  // the helper is gone
        partial_.append(chunk, static_cast<std::size_t>(n));
        // One read may hold several lines or part of one: "a\nb" queues "a" and keeps "b" until
        // its newline comes.
        for (std::size_t end; (end = partial_.find('\n')) != std::string::npos;) {
            lines_.push_back(partial_.substr(0, end));
            partial_.erase(0, end + 1);
        }
    }
}

void ChildProcess::signal(int signal) {
    // Once reaped, the pid may belong to another process, so nothing is sent to it.
    if (!reaped_) kill(pid_, signal);
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds limit) {
    // The status is given out once; after that there is no child left to wait for.
    if (reaped_) return std::nullopt;
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            reaped_ = true;
            return status;
        }
        // Checked after waitpid, so even a limit of zero looks once.
        if (done < 0 || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

}  // namespace ky::test
