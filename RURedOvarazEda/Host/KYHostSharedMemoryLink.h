#pragma once
// ky::HostSharedMemoryLink: the host's listener of the shared-memory transport and the connections it
// takes. A connection is refused at once unless the kernel says the host's own user runs the process
// at its other end; it then waits, as a TCP connection does, for a first packet that proves it (a header
// with the broadcast's token, within kFirstPacketTimeout), and only then may replace the admitted
// connection, which the host decides (Hooks::admit). The admitted connection's packets go through its
// ky::SharedMemoryReader, and its messages to the host's dispatch; each frame's slot goes back to the
// broadcaster when the frame's last reference goes. Every callback runs on the host's socket delegate
// queue, the listener's; close and the operations marked so are called there too.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "RURedOvarazEda/Core/KYValue.h"
#include "RURedOvarazEda/Host/KYScreenShareHostCounters.h"
#include "RURedOvarazEda/Host/KYSharedMemoryReader.h"
#include "RURedOvarazEda/Link/KYFrameHeader.h"
#include "RURedOvarazEda/Link/KYPeerAdmission.h"
#include "RURedOvarazEda/Platform/KYPlatform.h"

namespace ky {

class HostSharedMemoryLink final : public PacketSocketDelegate,
                                   public std::enable_shared_from_this<HostSharedMemoryLink> {
public:
    /// How long a new connection may take to send its first packet, in seconds.
    static constexpr double kFirstPacketTimeout = 2;
    /// Connections waiting for their first packet; beyond this the oldest is closed.
    static constexpr std::size_t kMaxPending = 16;

    struct Hooks {
        /// Who may send now; any thread.
        std::function<PeerAdmission()> admission;
        /// A connection's first packet proved it: whether it replaces the admitted connection (the host
        /// follows its broadcast and lets the admitted TCP connection go).
        std::function<bool(const FrameHeader& firstHeader)> admit;
        /// A message of the admitted connection for the delegate.
        std::function<void(const Value& message)> dispatch;
        /// The admitted connection gave a message, or was told to go on (after the delegate returned).
        std::function<void()> heard;
        /// The admitted connection ended without the host closing it.
        std::function<void()> ended;
    };

    /// Listens at `path`; null, with the reason logged, when the platform cannot.
    static std::shared_ptr<HostSharedMemoryLink> listen(const Platform& platform, SerialQueuePtr queue,
                                                        const std::string& path,
                                                        std::shared_ptr<HostCounters> counters, Hooks hooks);
    ~HostSharedMemoryLink() override;

    /// Where a broadcaster connects: what the host publishes.
    const std::string& path() const { return path_; }
    /// Closes the listener and every connection; nothing is called after. Any thread.
    void close();
    /// Whether a connection is admitted. Delegate queue.
    bool hasAdmitted() const;
    /// Closes the admitted connection, replaced or silent, with no `ended` call. Delegate queue.
    void closeAdmitted();

    void packetSocketDidAccept(PacketSocket& listener, const PacketSocketPtr& peer) override;
    void packetSocketDidReceive(PacketSocket& sock, ReceivedPacket& packet) override;
    void packetSocketDidClose(PacketSocket& sock, const Error& error) override;

private:
    HostSharedMemoryLink(SerialQueuePtr queue, std::string path, std::shared_ptr<HostCounters> counters,
                         std::shared_ptr<SystemVersion> system, Hooks hooks);
    void takeFirstPacket(const PacketSocketPtr& connection, ReceivedPacket& packet);
    void takePacket(ReceivedPacket& packet);
    PacketSocketPtr takePending(const PacketSocket& sock);
    void closeFirstPacketLate(const PacketSocket* sock);

    const SerialQueuePtr queue_;
    const std::string path_;
    const std::shared_ptr<HostCounters> counters_;
    const std::shared_ptr<SystemVersion> system_;
    const Hooks hooks_;
    PacketSocketPtr listener_;
    // The delegate queue's alone.
    std::vector<PacketSocketPtr> pending_;
    PacketSocketPtr admitted_;
    std::unique_ptr<SharedMemoryReader> reader_;
};

}  // namespace ky
