/*
 * Starts the host as a forked child and speaks to it in strict turns: one command, its answer,
 * then the run's report. The order of use is constructor, any number of runs, quit, reap.
 */
#include "e2e/HostLink.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "e2e/Cores.h"
#include "e2e/Fail.h"
#include "e2e/HostProcess.h"

namespace ky::e2e {

HostLink::HostLink(const std::string& appGroup, int core) {
    int control[2], result[2], ack[2];
    if (pipe2(control, O_CLOEXEC) != 0 || pipe2(result, O_CLOEXEC) != 0 || pipe2(ack, O_CLOEXEC) != 0)
        fail("pipes failed");
    // Text still buffered at the fork would be in both processes and could be printed twice.
    std::fflush(stdout);
    pid_ = fork();
    if (pid_ < 0) fail("fork failed");
    if (pid_ == 0) {
        close(control[1]);
        close(result[0]);
        close(ack[0]);
        pinTo(core);
        std::_Exit(runHost(appGroup, control[0], result[1], ack[1]));
    }
    // Each side closes the ends it does not use: a pipe reports its end only when no process holds
    // its write end, which is how a dead peer is noticed.
    close(control[0]);
    close(result[1]);
    close(ack[1]);
    controlFd_ = control[1];
    ackFd_ = ack[0];
    results_ = LineReader(result[0]);

    std::istringstream ready(results_.next());
    std::string word;
    unsigned port = 0;
    ready >> word >> port;
    if (word != "ready") fail("host did not start");
    plainPort_ = static_cast<std::uint16_t>(port);
}

std::string HostLink::ask(const std::string& command) {
    writeLine(controlFd_, command);
    return results_.next();
}

void HostLink::quit() {
    writeLine(controlFd_, "quit");
}

void HostLink::reap() {
    int status = 0;
    for (int i = 0; i < 500 && waitpid(pid_, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // A child reaped in the loop gives -1 here, not 0, so nothing is killed then.
    if (waitpid(pid_, &status, WNOHANG) == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
    }
}

}  // namespace ky::e2e
