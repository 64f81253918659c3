#pragma once
// ky::BroadcasterSharedLink: the broadcaster's shared-memory connection to the host. It is made only to a
// listener the kernel says this process's own user runs, and opens with the hello line, as a TCP
// connection does. A frame goes into a free slot of the current ring, and a packet with the video header
// and the slot says it is ready; a frame of another size first gets a new ring (a new sealed region,
// announced and passed along once); no free slot, or a socket that would have to wait, drops the frame
// and counts it: nothing here ever waits or grows. The frame is written straight into its slot, between
// the claim and the send, and a claim of a ring that a frame of another size replaced meanwhile is
// dropped at its send. Audio blocks and keepalives go inline. Releases come
// back on the socket's delegate queue; a release of the ring before is ignored, one of a slot the host
// does not hold is counted and changes nothing. The sample threads send on it at once, any thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "RURedOvarazEda/Broadcast/KYScreenShareBroadcasterCounters.h"
#include "RURedOvarazEda/Broadcast/KYSlotRing.h"
#include "RURedOvarazEda/Core/KYData.h"
#include "RURedOvarazEda/Core/KYMutex.h"
#include "RURedOvarazEda/Core/KYValue.h"
#include "RURedOvarazEda/Link/KYSlotLayout.h"
#include "RURedOvarazEda/Platform/KYPlatform.h"

namespace ky {

class BroadcasterSharedLink final : public PacketSocketDelegate,
                                    public std::enable_shared_from_this<BroadcasterSharedLink> {
public:
    /// The connection ended (the host closed it, or it failed): called once, on the socket's delegate
    /// queue, never after the link was let go of.
    using Ended = std::function<void(BroadcasterSharedLink& link, const Error& error)>;

    enum class Outcome { Connected, Unreachable, OtherUser };
    /// Connects to the listener at `path` and sends `hello` (its line with its CR LF); `error` says why
    /// not. Its rings have `slotCount` slots (kMinSlotCount to kMaxSlotCount). The peer's uid goes into
    /// `*peerUid` when the kernel named one.
    static std::shared_ptr<BroadcasterSharedLink> connect(const Platform& platform, const std::string& path,
                                                          std::uint32_t slotCount,
                                                          std::optional<std::string> token, const Data& hello,
                                                          BroadcasterCounters& counters, Ended ended,
                                                          Outcome* outcome, Error* error,
                                                          std::optional<std::int64_t>* peerUid);
    ~BroadcasterSharedLink() override;

    const std::string& path() const { return path_; }
    bool isConnected() const { return socket_->isOpen(); }
    /// Media clock seconds of the last message sent, for the keepalive.
    std::atomic<double> lastWriteAt{0};

    /// A slot claimed for one frame, which the caller writes and then sends or abandons. It keeps the
    /// ring's memory for as long as it is held.
    struct SlotWrite {
        std::uint8_t* bytes = nullptr;
        std::size_t size = 0;
        std::int64_t ring = 0;
        SlotRing::Claim claim;
        std::shared_ptr<WritableSharedRegion> region;
    };
    /// A free slot for a frame of `width` x `height` and `bytes` bytes, of a ring made and announced
    /// first when the current one is of another size; nothing, with the frame counted as dropped, when
    /// no slot is free or no ring can be had. Any thread.
    std::optional<SlotWrite> claimSlot(int width, int height, std::size_t bytes);
    /// The frame written into `slot`, of `info`'s sides, on its way; false when dropped (counted), and
    /// then the slot is free again.
    bool sendVideo(const Value& info, const SlotWrite& slot, double now);
    /// The frame meant for `slot` was not written: the slot is free again.
    void abandon(const SlotWrite& slot);
    /// Bytes of the current ring that frames were written into: what of it is resident here.
    std::size_t ringBytesWritten() const;
    /// An audio block of `payload` at `sampleRate`; false when dropped.
    bool sendAudio(std::int32_t sampleRate, const Data& payload, double now);
    /// The keepalive line.
    void sendKeepalive(double now);

    void packetSocketDidReceive(PacketSocket& sock, ReceivedPacket& packet) override;
    void packetSocketDidClose(PacketSocket& sock, const Error& error) override;

private:
    BroadcasterSharedLink(const Platform& platform, std::string path, std::uint32_t slotCount,
                          std::optional<std::string> token, BroadcasterCounters& counters, Ended ended);
    // The ring for frames of `layout`, made and announced when the current one is of another size;
    // null when it cannot be had. Under ringMutex_.
    SlotRing* ringFor(const SlotLayout& layout) KY_REQUIRES(ringMutex_);
    bool send(const Data& head, const Data& payload, const WritableSharedRegion* region, double now);
    Value withToken(Value header) const;

    const std::shared_ptr<SharedMemory> memory_;
    const std::string path_;
    const std::uint32_t slotCount_;
    const std::optional<std::string> token_;
    BroadcasterCounters& counters_;
    const Ended ended_;
    PacketSocketPtr socket_;

    // Guards the current ring: a frame's slot is claimed, and its packet sent, only after its ring's
    // announcement.
    mutable Mutex ringMutex_;
    std::int64_t ringNumber_ KY_GUARDED_BY(ringMutex_) = 0;
    SlotLayout layout_ KY_GUARDED_BY(ringMutex_);
    std::shared_ptr<WritableSharedRegion> region_ KY_GUARDED_BY(ringMutex_);
    std::unique_ptr<SlotRing> ring_ KY_GUARDED_BY(ringMutex_);
};

}  // namespace ky
