// A host that misbehaves on the shared-memory path, for the broadcaster's tests: a plain packet listener
// in the app group's folder, whose path and a token it publishes and announces as a host does (runtime
// folder and app group from the arguments), and which reads what the broadcaster sends.
//
//   listen                    publishes the path and token and posts host-did-start; "ok"
//   take SECONDS RELEASES     accepts the broadcaster's connection unless it has, then reads for SECONDS,
//                             giving slots back as RELEASES says: "none" (never), "strange" (for each
//                             frame a release of another sequence and one of a slot out of range, never
//                             the right one) or "twice" (the right one, then the same again); replies
//                             "rings=N frames=N releases=N" over all takes so far

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <sstream>
#include <vector>

#include "RURedOvarazEda/Link/KYFrameMessage.h"
#include "RURedOvarazEda/Link/KYPacketMessage.h"
#include "RURedOvarazEda/Link/KYScreenShareKeys.h"
#include "RURedOvarazEda/Link/KYScreenShareNotifications.h"
#include "RURedOvarazEda/Link/KYSlotMessages.h"
#include "RURedOvarazEda/Platform/Linux/KYLinuxPlatform.h"
#include "RURedOvarazEda/Platform/Linux/KYPacketTransfer.h"
#include "Support/PeerChannel.h"

using ky::test::PeerChannel;

namespace {

struct FakeHost {
    ky::Platform platform;
    std::string appGroup;
    int listener = -1;
    int connection = -1;
    std::int64_t rings = 0, frames = 0, releases = 0;

    std::string listen() {
        const std::optional<std::string> path = platform.makePacketSocketPath(appGroup);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (!path || path->size() >= sizeof address.sun_path) return "failed no path";
        std::memcpy(address.sun_path, path->c_str(), path->size() + 1);
        listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        if (bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener, 4) != 0)
            return std::string("failed ") + std::strerror(errno);
        const ky::SharedSettingsPtr settings = platform.openSharedSettings(appGroup);
        settings->setValue(ky::Value("fake-host-token"), KYScreenShareTokenKey);
        settings->setValue(ky::Value(*path), ky::kSettingsSharedMemoryPathKey);
        platform.notifications().postNotification(
            ky::notificationName(KYRTCScreenShareHostDidStartNotification, appGroup));
        return "ok";
    }

    void release(const ky::SlotRef& ref) {
        const ky::FrameMessage line = ky::buildFrameMessage(ky::makeReleaseHeader(ref), ky::Data());
        if (ky::sendPacket(connection, line.head, ky::Data(), -1) == ky::PacketSendResult::Sent) ++releases;
    }

    void take(const ky::FrameHeader& header, const std::string& mode) {
        if (ky::parseSlotsHeader(header)) ++rings;
        if (header.kind != ky::FrameKind::Video) return;
        const std::optional<ky::SlotRef> ref = ky::slotOf(header);
        if (!ref) return;
        ++frames;
        if (mode == "strange") {
            release({ref->ring, ref->slot, ref->sequence + 1});
            release({ref->ring, 9, ref->sequence});
        } else if (mode == "twice") {
            release(*ref);
            release(*ref);
        }
    }

    std::string read(double seconds, const std::string& mode) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        std::vector<std::uint8_t> scratch;
        while (std::chrono::steady_clock::now() < until) {
            pollfd p{connection >= 0 ? connection : listener, POLLIN, 0};
            if (poll(&p, 1, 50) != 1) continue;
            if (connection < 0) {
                connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                continue;
            }
            ky::PacketReceipt receipt = ky::receivePacket(connection, scratch);
            if (receipt.passedFd >= 0) close(receipt.passedFd);
            if (receipt.outcome != ky::PacketReceipt::Outcome::Packet) {
                if (receipt.outcome != ky::PacketReceipt::Outcome::Nothing) break;
                continue;
            }
            const std::optional<ky::PacketMessage> split = ky::splitPacket(receipt.bytes);
            if (!split) continue;
            const ky::ParsedHeaderLine parsed = ky::parseHeaderLine(split->line);
            if (parsed.problem == ky::HeaderLineProblem::None) take(parsed.header, mode);
        }
        return "rings=" + std::to_string(rings) + " frames=" + std::to_string(frames) +
               " releases=" + std::to_string(releases);
    }
};

}  // namespace

int main(int argc, char** argv) {
    PeerChannel::start();
    if (argc < 3) return 2;
    FakeHost host{ky::makeLinuxPlatform(argv[1]), argv[2]};
    while (std::optional<std::string> line = PeerChannel::command()) {
        std::istringstream in(*line);
        std::string verb, mode;
        double seconds = 0;
        in >> verb;
        if (verb == "listen")
            PeerChannel::reply(host.listen());
        else if (verb == "take" && in >> seconds >> mode)
            PeerChannel::reply(host.read(seconds, mode));
        else
            PeerChannel::reply("unknown: " + *line);
    }
    std::_Exit(0);
}
