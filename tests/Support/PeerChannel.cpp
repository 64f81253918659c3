/*
 * Writes prefixed lines straight to descriptor 1 under one mutex, so that lines from several
 * threads do not mix and none waits in a stream buffer.
 */
#include "Support/PeerChannel.h"

#include <unistd.h>

#include <iostream>
#include <mutex>

namespace ky::test {

namespace {

std::mutex g_output;

void say(const std::string& line) {
    std::lock_guard lock(g_output);
    std::string whole = line + "\n";
    std::size_t done = 0;
    while (done < whole.size()) {
        // A write may take only part of the line, so the loop resumes after the bytes already out.
        ssize_t n = write(1, whole.data() + done, whole.size() - done);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

void PeerChannel::start() {
    alarm(300);  // longer than any test waits for anything
}

std::optional<std::string> PeerChannel::command() {
    std::string line;
    if (!std::getline(std::cin, line)) return std::nullopt;
    return line;
}

void PeerChannel::reply(const std::string& text) {
    say(kReply + text);
}

void PeerChannel::event(const std::string& text) {
    say(kEvent + text);
}

}  // namespace ky::test
