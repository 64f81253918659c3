// The other process of the socket resource tests: it opens many plain TCP connections to a port of
// 127.0.0.1 and holds them, so that the test process's own descriptors are all the socket's.
// "hold PORT COUNT" replies "held N" with the number that connected; "release" closes them all.

#include <unistd.h>

#include <sstream>
#include <vector>

#include "Support/PeerChannel.h"
#include "tools/Loopback.h"

using ky::test::PeerChannel;

int main() {
    PeerChannel::start();
    std::vector<int> held;
    while (std::optional<std::string> line = PeerChannel::command()) {
        std::istringstream in(*line);
        std::string verb;
        int port = 0, count = 0;
        in >> verb >> port >> count;
        if (verb == "hold") {
            for (int i = 0; i < count; ++i)
                if (int fd = ky::tools::connectToLoopback(static_cast<std::uint16_t>(port)); fd >= 0)
                    held.push_back(fd);
            PeerChannel::reply("held " + std::to_string(held.size()));
        } else if (verb == "release") {
            for (int fd : held) close(fd);
            held.clear();
            PeerChannel::reply("released");
        } else {
            PeerChannel::reply("unknown " + *line);
        }
    }
    for (int fd : held) close(fd);
    return 0;
}
