// A faulty or hostile broadcaster on the shared-memory path, for the host's tests: a plain packet socket
// that dials the path the host published and sends whatever it is told, on the real kernel interfaces
// (runtime folder and app group from the arguments).
//
//   dial own|other    connects to the published path, as this user or as uid 65534 (which needs root;
//                     the path's folders are still searched as root, so that only the kernel's word on
//                     the peer's uid tells the host who dials), and sends the hello with the token;
//                     "ok", or "failed REASON"
//   ring sealed|unsealed|wrongSize
//                     announces ring 1 for 720 x 1280 frames in 4 slots, passing a memfd sealed as the
//                     host asks, one not sealed at all, or a sealed one of half the size
//   frame SLOT SEQUENCE
//                     says a frame of ring 1 is ready in SLOT with SEQUENCE
//   closed            "yes" once the host has closed the connection (waits a second for it), else "no"

#include <fcntl.h>
#include <poll.h>
#include <sys/fsuid.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <sstream>

#include "RURedOvarazEda/Link/KYFrameMessage.h"
#include "RURedOvarazEda/Link/KYScreenShareKeys.h"
#include "RURedOvarazEda/Link/KYSlotMessages.h"
#include "RURedOvarazEda/Platform/Linux/KYLinuxPlatform.h"
#include "RURedOvarazEda/Platform/Linux/KYPacketTransfer.h"
#include "Support/PeerChannel.h"

using ky::test::PeerChannel;

namespace {

constexpr uid_t kOtherUid = 65534;
const ky::SlotLayout kLayout = *ky::SlotLayout::of(720, 1280, 4);

struct Stranger {
    ky::SharedSettingsPtr settings;
    int fd = -1;

    std::string token() const { return settings->objectForKey(KYScreenShareTokenKey).stringValue(); }
    ky::Value withToken(ky::Value header) const {
        header.set(KYScreenShareTokenKey, token());
        return header;
    }
    bool send(const ky::Value& header, int passedFd = -1) const {
        return ky::sendPacket(fd, ky::buildFrameMessage(header, ky::Data()).head, ky::Data(), passedFd) ==
               ky::PacketSendResult::Sent;
    }

    std::string dial(bool asOtherUser) {
        const std::string path = settings->objectForKey(ky::kSettingsSharedMemoryPathKey).stringValue();
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (path.empty() || path.size() >= sizeof address.sun_path) return "failed no path published";
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        // The effective uid is what the kernel reports of the peer; the saved one lets the file system
        // be searched as before.
        if (asOtherUser &&
            (setresgid(kOtherUid, kOtherUid, 0) != 0 || setresuid(kOtherUid, kOtherUid, 0) != 0))
            return "failed to become uid 65534";
        if (asOtherUser) setfsuid(0);
        fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            return std::string("failed ") + std::strerror(errno);
        ky::Value hello = withToken(ky::makeHelloHeader());
        // A host that refuses the uid closes on the accept, maybe before the hello: that it closed is
        // what the test asks.
        return send(hello) || asOtherUser ? "ok" : "failed to send the hello";
    }

    std::string ring(const std::string& kind) {
        const std::size_t size = kind == "wrongSize" ? kLayout.regionBytes / 2 : kLayout.regionBytes;
        const int memfd = memfd_create("stranger", MFD_CLOEXEC | MFD_ALLOW_SEALING);
        if (memfd < 0 || ftruncate(memfd, static_cast<off_t>(size)) != 0) return "failed memfd";
        if (kind != "unsealed" && fcntl(memfd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0)
            return "failed seals";
        const bool sent = send(withToken(ky::makeSlotsHeader(1, kLayout)), memfd);
        close(memfd);
        return sent ? "ok" : "failed to send";
    }

    std::string frame(std::int64_t slot, std::int64_t sequence) {
        ky::Value info(ky::Value::Dictionary{});
        info.set(KYScreenShareVideoFrameWidthKey, kLayout.width);
        info.set(KYScreenShareVideoFrameHeightKey, kLayout.height);
        info.set(KYScreenShareVideoFrameTimestampKey, 0);
        ky::Value header = withToken(ky::makeVideoHeader(info, kLayout.slotBytes));
        header.set(ky::kRingKey, 1);
        header.set(ky::kSlotKey, slot);
        header.set(ky::kSequenceKey, sequence);
        return send(header) ? "ok" : "failed to send";
    }

    // Reads what the host sends (releases) until it closes or a second passes quietly.
    std::string closed() {
        char buffer[4096];
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 1000) != 1) return "no";
            const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN)) return "yes";
        }
    }
};

}  // namespace

int main(int argc, char** argv) {
    PeerChannel::start();
    if (argc < 3) return 2;
    ky::Platform platform = ky::makeLinuxPlatform(argv[1]);
    Stranger stranger;
    stranger.settings = platform.openSharedSettings(std::string(argv[2]));
    while (std::optional<std::string> line = PeerChannel::command()) {
        std::istringstream in(*line);
        std::string verb, kind;
        std::int64_t slot = 0, sequence = 0;
        in >> verb;
        if (verb == "dial" && in >> kind)
            PeerChannel::reply(stranger.dial(kind == "other"));
        else if (verb == "ring" && in >> kind)
            PeerChannel::reply(stranger.ring(kind));
        else if (verb == "frame" && in >> slot >> sequence)
            PeerChannel::reply(stranger.frame(slot, sequence));
        else if (verb == "closed")
            PeerChannel::reply(stranger.closed());
        else
            PeerChannel::reply("unknown: " + *line);
    }
    std::_Exit(0);
}
