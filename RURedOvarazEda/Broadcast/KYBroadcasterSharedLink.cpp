/*
 * Passes the broadcaster's frames to the host through shared memory, with a packet socket carrying
 * the small messages beside them. A frame takes two steps: claimSlot hands out memory under
 * ringMutex_, the caller fills it without the lock, and sendVideo or abandon then settles the
 * claim under the lock again. Each claim carries its ring's number, which decides whether a later
 * send, abandon or release still applies to the current ring. Everything after the hello goes out
 * through one private send, which also keeps lastWriteAt.
 */
#include "RURedOvarazEda/Broadcast/KYBroadcasterSharedLink.h"

#include <unistd.h>

#include "RURedOvarazEda/Core/KYErrorDomains.h"
#include "RURedOvarazEda/Link/KYFrameMessage.h"
#include "RURedOvarazEda/Link/KYPacketMessage.h"
#include "RURedOvarazEda/Link/KYScreenShareKeys.h"
#include "RURedOvarazEda/Link/KYSlotMessages.h"
#include "RURedOvarazEda/Platform/KYLog.h"

namespace ky {

namespace {
constexpr const char* kQueueLabel = "screen.broadcaster.shm.queue";
}  // namespace

std::shared_ptr<BroadcasterSharedLink> BroadcasterSharedLink::connect(
    const Platform& platform, const std::string& path, std::uint32_t slotCount,
    std::optional<std::string> token, const Data& hello, BroadcasterCounters& counters, Ended ended,
    Outcome* outcome, Error* error, std::optional<std::int64_t>* peerUid) {
    *outcome = Outcome::Unreachable;
    std::shared_ptr<BroadcasterSharedLink> link(
        new BroadcasterSharedLink(platform, path, slotCount, std::move(token), counters, std::move(ended)));
    // The socket takes the link as its delegate, so it can be made only once a shared_ptr owns the
    // link. Until then socket_ is null, which is why the destructor checks it.
    link->socket_ = platform.makePacketSocket(link, platform.makeSerialQueue(kQueueLabel));
    if (!link->socket_) {
        *error = Error::withDescription(kSocketErrorDomain, SocketErrorCode::NoSocketMade,
                                        "the platform made no packet socket");
        return nullptr;
    }
    if (!link->socket_->connect(path, error)) return nullptr;
    const std::optional<PeerCredentials> peer = link->socket_->peerCredentials();
    // Stored before the comparison, so the caller learns the uid of a refused peer too.
    if (peer) *peerUid = peer->uid;
    // The screen goes to nobody but this user, over this path as over TCP.
    if (!peer || peer->uid != static_cast<std::int64_t>(geteuid())) {
        *outcome = Outcome::OtherUser;
        *error = peerCheckError(peer ? std::optional<std::int64_t>(peer->uid) : std::nullopt);
        link->socket_->close();
        return nullptr;
    }
    // The hello goes out before the link is returned, so no frame, audio block or keepalive can
    // precede it. A failure here leaves the outcome at Unreachable.
    if (link->socket_->send(hello, Data(), nullptr) != PacketSendResult::Sent) {
        *error = Error::withDescription(kSharedMemoryErrorDomain, SharedMemoryErrorCode::PeerClosed,
                                        "the host's shared-memory listener took no hello");
        link->socket_->close();
        return nullptr;
    }
    *outcome = Outcome::Connected;
    return link;
}

BroadcasterSharedLink::BroadcasterSharedLink(const Platform& platform, std::string path,
                                             std::uint32_t slotCount, std::optional<std::string> token,
                                             BroadcasterCounters& counters, Ended ended)
    : memory_(platform.sharedMemory),
      path_(std::move(path)),
      slotCount_(slotCount),
      token_(std::move(token)),
      counters_(counters),
      ended_(std::move(ended)) {}

BroadcasterSharedLink::~BroadcasterSharedLink() {
    if (socket_) socket_->close();
}

Value BroadcasterSharedLink::withToken(Value header) const {
    if (token_) header.set(KYScreenShareTokenKey, *token_);
    return header;
}

bool BroadcasterSharedLink::send(const Data& head, const Data& payload, const WritableSharedRegion* region,
                                 double now) {
    // An empty head means the header line could not be built; nothing is sent and lastWriteAt
    // keeps its value.
    if (head.empty()) {
        KYLog("No memory for a message's header, dropped");
        return false;
    }
    // Only a message the socket took moves lastWriteAt, so a refused one does not put off the next
    // keepalive.
    if (socket_->send(head, payload, region) != PacketSendResult::Sent) return false;
    lastWriteAt.store(now, std::memory_order_relaxed);
    return true;
}

// The members change only after the announcement was sent. If the region or the send fails, the
// current ring and its claims stay valid, and the next attempt uses the same number again.
// ringNumber_ starts at 0, so the first ring is announced as 1.
SlotRing* BroadcasterSharedLink::ringFor(const SlotLayout& layout) {
    if (ring_ && layout_ == layout) return ring_.get();
    Error error;
    std::shared_ptr<WritableSharedRegion> region = memory_->makeRegion(layout.regionBytes, &error);
    if (!region) {
        KYLog("No shared memory for a ring of %lu bytes, frame dropped: %@", layout.regionBytes, error);
        return nullptr;
    }
    const FrameMessage announcement =
        buildFrameMessage(withToken(makeSlotsHeader(ringNumber_ + 1, layout)), Data());
    // Hands back the time already stored, so an announcement does not count as a write for the
    // keepalive.
    if (!send(announcement.head, Data(), region.get(), lastWriteAt.load())) return nullptr;
    // The ring before goes: the host keeps its own mapping for the frames it still holds.
    ++ringNumber_;
    layout_ = layout;
    region_ = std::move(region);
    ring_ = std::make_unique<SlotRing>(layout.slotCount);
    BroadcasterCounters::add(counters_.sharedMemoryRingsMade);
    return ring_.get();
}

std::optional<BroadcasterSharedLink::SlotWrite> BroadcasterSharedLink::claimSlot(int width, int height,
                                                                                 std::size_t bytes) {
    const std::optional<SlotLayout> layout = SlotLayout::of(width, height, slotCount_);
    // The caller's byte count must match the layout's slot size exactly, as the caller will write
    // that many bytes without further checks.
    if (!layout || layout->slotBytes != bytes) return std::nullopt;
    MutexLock lock(ringMutex_);
    SlotRing* ring = ringFor(*layout);
    if (!ring) {
        counters_.failed(1);
        return std::nullopt;
    }
    const std::optional<SlotRing::Claim> claim = ring->claim();
    if (!claim) {
        BroadcasterCounters::add(counters_.sharedMemoryFramesDroppedNoSlot);
        return std::nullopt;
    }
    // The claim leaves the lock with its own reference to the region, so the pointer stays valid
    // even if another thread replaces the ring while the frame is being written.
    return SlotWrite{region_->writableBytes() + layout_.offset(claim->slot), bytes, ringNumber_, *claim,
                     region_};
}

bool BroadcasterSharedLink::sendVideo(const Value& info, const SlotWrite& slot, double now) {
    MutexLock lock(ringMutex_);
    // A frame of another size took the ring's place while this one was written: its slot went with it.
    if (!ring_ || slot.ring != ringNumber_) {
        counters_.failed(1);
        return false;
    }
    // The packet holds only the header with ring, slot and sequence; the pixels are already in the
    // slot.
    const FrameMessage ready =
        buildFrameMessage(withToken(withSlot(makeVideoHeader(info, slot.size),
                                             {slot.ring, slot.claim.slot, slot.claim.sequence})),
                          Data());
    if (!send(ready.head, Data(), nullptr, now)) {
        ring_->abandon(slot.claim);
        counters_.failed(1);
        return false;
    }
    // Still under ringMutex_: a release that comes back at once has to wait for the lock, so it is
    // handled only after the slot was recorded as sent.
    ring_->sent(slot.claim);
    // Counts the frame's bytes as well as the header's, though only the header passed through the
    // socket.
    counters_.wrote(MessageKind::Video, ready.head.size() + slot.size);
    BroadcasterCounters::add(counters_.sharedMemoryFramesWritten);
    return true;
}

void BroadcasterSharedLink::abandon(const SlotWrite& slot) {
    MutexLock lock(ringMutex_);
    // A claim from an earlier ring is ignored, because its slot index may now belong to another
    // frame in the new ring.
    if (ring_ && slot.ring == ringNumber_) ring_->abandon(slot.claim);
}

std::size_t BroadcasterSharedLink::ringBytesWritten() const {
    MutexLock lock(ringMutex_);
    // Counts whole strides, padding included: 2 used slots with a stride of 4096 give 8192.
    return ring_ ? ring_->slotsUsed() * layout_.slotStride : 0;
}

// Takes no ringMutex_, so audio does not wait while a video thread makes a ring or claims a slot.
bool BroadcasterSharedLink::sendAudio(std::int32_t sampleRate, const Data& payload, double now) {
    const FrameMessage message =
        buildFrameMessage(withToken(makeAudioHeader(sampleRate, payload.size())), payload);
    if (!send(message.head, message.payload, nullptr, now)) {
        counters_.failed(1);
        return false;
    }
    counters_.wrote(MessageKind::Audio, message.size());
    return true;
}

void BroadcasterSharedLink::sendKeepalive(double now) {
    const FrameMessage keepalive = buildFrameMessage(withToken(makeKeepaliveHeader()), Data());
    // A keepalive that was not sent is not counted as failed, and lastWriteAt stays old, so the
    // next one is still due.
    if (send(keepalive.head, Data(), nullptr, now)) BroadcasterCounters::add(counters_.keepalivesWritten);
}

void BroadcasterSharedLink::packetSocketDidReceive(PacketSocket& sock, ReceivedPacket& packet) {
    (void)sock;
    const std::optional<PacketMessage> split = splitPacket(packet.bytes);
    // Packets that cannot be split, or that are not a well-formed release, are ignored without
    // ending the connection.
    if (!split) return;
    const ParsedHeaderLine parsed = parseHeaderLine(split->line);
    const std::optional<SlotRef> ref =
        parsed.problem == HeaderLineProblem::None ? parseReleaseHeader(parsed.header) : std::nullopt;
    if (!ref) return;
    MutexLock lock(ringMutex_);
    // A release of the ring before is late news: that ring is gone.
    if (!ring_ || ref->ring != ringNumber_) return;
    // The sequence goes along with the slot index, since a slot is reused by later frames and the
    // index alone would not tell them apart.
    if (ring_->release(ref->slot, ref->sequence) == SlotRing::Release::NotHeld)
        BroadcasterCounters::add(counters_.sharedMemoryReleasesRefused);
}

void BroadcasterSharedLink::packetSocketDidClose(PacketSocket& sock, const Error& error) {
    (void)sock;
    // Called without ringMutex_ held, so the callback may use the link's other methods.
    ended_(*this, error);
}

}  // namespace ky
