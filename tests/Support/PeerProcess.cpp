/*
 * Sorts one stream of helper output into replies and events by their prefix. Both ask and
 * nextEvent go through next, which leaves lines of the other kind in lines_, so an event that
 * arrives during an ask is still there for a later nextEvent.
 */
#include "Support/PeerProcess.h"

#include <stdexcept>

#include "Support/PeerChannel.h"

namespace ky::test {

PeerProcess::PeerProcess(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> argv{std::string(KY_PEER_DIR) + "/" + program};
    argv.insert(argv.end(), args.begin(), args.end());
    if (!child_.start(argv, "", tools::ChildProcess::Input::Commands))
        throw std::runtime_error(child_.error());
}

PeerProcess::~PeerProcess() {
    child_.endInput();
    child_.wait(5);
}

std::optional<std::string> PeerProcess::ask(const std::string& command, std::chrono::milliseconds limit) {
    if (!child_.send(command)) return std::nullopt;
    return next(PeerChannel::kReply, limit);
}

std::optional<std::string> PeerProcess::nextEvent(std::chrono::milliseconds limit) {
    return next(PeerChannel::kEvent, limit);
}

std::optional<std::string> PeerProcess::next(const std::string& prefix, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Lines already read are searched first, oldest first. With "event a" and "reply ok"
        // waiting, a search for "reply " returns "ok" and leaves "event a" in place.
        for (auto it = lines_.begin(); it != lines_.end(); ++it)
            if (it->starts_with(prefix)) {
                std::string found = it->substr(prefix.size());
                lines_.erase(it);
                return found;
            }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Tested after the search, so a line that is already here is returned even when the time
        // is up or the output has closed.
        if (left.count() <= 0 || child_.outputClosed())
            return std::nullopt;  // out of time, or the helper is gone
        for (std::string& line : child_.readLines(static_cast<int>(left.count())))
            lines_.push_back(std::move(line));
    }
}

bool PeerProcess::wait(std::chrono::milliseconds limit) {
    return child_.wait(std::chrono::duration<double>(limit).count());
}

}  // namespace ky::test
