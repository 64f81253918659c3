// The far end of the peer-check tests as another user: it becomes the user whose uid is its argument (it
// must start as root for that), then listens on 127.0.0.1 with plain sockets, so that the listener and
// every connection it accepts are that user's. "listen" replies "port N", or "failed REASON" when it could
// not become that user or listen; "accept" takes the first connection to come and replies "accepted" or
// "none"; "receive COUNT" replies "received HEX": what that connection brought, as LoopbackFarEnd::receive
// reads it, in hex.

#include <grp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <sstream>

#include "Support/HexText.h"
#include "Support/LoopbackFarEnd.h"
#include "Support/PeerChannel.h"

using ky::test::PeerChannel;

int main(int argc, char** argv) {
    std::string failure = argc == 2 ? "" : "no uid given";
    if (failure.empty()) {
        const auto uid = static_cast<uid_t>(std::strtoul(argv[1], nullptr, 10));
        if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0)
            failure = std::string("cannot become uid ") + argv[1] + ": " + std::strerror(errno);
    }
    PeerChannel::start();
    // Made once the process is that user: a socket belongs to the user that made it.
    std::unique_ptr<ky::test::LoopbackFarEnd> farEnd;
    if (failure.empty()) farEnd = std::make_unique<ky::test::LoopbackFarEnd>();
    if (farEnd && farEnd->port() == 0) failure = "cannot listen";
    while (std::optional<std::string> line = PeerChannel::command()) {
        std::istringstream in(*line);
        std::string verb;
        std::size_t count = 0;
        in >> verb >> count;
        if (verb == "listen")
            PeerChannel::reply(failure.empty() ? "port " + std::to_string(farEnd->port())
                                               : "failed " + failure);
        else if (verb == "accept" && failure.empty())
            PeerChannel::reply(farEnd->accept(0) ? "accepted" : "none");
        else if (verb == "receive" && failure.empty())
            PeerChannel::reply("received " + ky::test::toHex(farEnd->receive(count)));
        else
            PeerChannel::reply("unknown " + *line);
    }
    return 0;
}
