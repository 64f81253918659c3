// The other process of the stale socket file tests: a packet socket listener of an app group, as a host's
// is. Its arguments are the runtime folder and the app group. "listen" makes the group's next path and
// listens there, replying "listening PATH" or "failed REASON"; it listens until it ends or is killed.

#include <memory>
#include <vector>

#include "RURedOvarazEda/Platform/Linux/KYLinuxPlatform.h"
#include "Support/PacketRecorder.h"
#include "Support/PeerChannel.h"

using ky::test::PeerChannel;

int main(int argc, char** argv) {
    PeerChannel::start();
    if (argc != 3) return 2;
    const ky::Platform platform = ky::makeLinuxPlatform(argv[1]);
    const auto recorder = std::make_shared<ky::test::PacketRecorder>();
    std::vector<ky::PacketSocketPtr> listeners;
    while (std::optional<std::string> line = PeerChannel::command()) {
        if (*line != "listen") {
            PeerChannel::reply("unknown " + *line);
            continue;
        }
        const std::optional<std::string> path = platform.makePacketSocketPath(std::string(argv[2]));
        listeners.push_back(
            platform.makePacketSocket(recorder, platform.makeSerialQueue("ky.peer.listener")));
        ky::Error error;
        if (!path)
            PeerChannel::reply("failed no path for the group");
        else if (!listeners.back()->listen(*path, &error))
            PeerChannel::reply("failed " + error.description());
        else
            PeerChannel::reply("listening " + *path);
    }
    return 0;
}
