// The other process of the socket resource tests: it opens many plain TCP connections to a port of
// 127.0.0.1 and holds them, so that the test process's own descriptors are all the socket's.
// "hold PORT COUNT" replies "held N" with the number that connected; "release" closes them all.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>
#include <vector>

#include "Support/PeerChannel.h"

using ky::test::PeerChannel;

namespace {

int dial(std::uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    if (fd >= 0) close(fd);
    return -1;
}

}  // namespace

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
                if (int fd = dial(static_cast<std::uint16_t>(port)); fd >= 0) held.push_back(fd);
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
