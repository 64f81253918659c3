/*
 * Accepts local packet connections, lets one at a time become the admitted one, and feeds its
 * packets through a reader to the host's hooks. A socket sits in pending_ from its accept until
 * its first packet, its timeout, its crowding out or its close; only a first packet that passes
 * both the header check and the admit hook makes it admitted_. admitted_ and reader_ are set and
 * cleared together, so takePacket uses reader_ without a null check. No lock guards this state:
 * the socket callbacks, the timer and close all reach it on the one queue.
 */
#include "RURedOvarazEda/Host/KYHostSharedMemoryLink.h"

#include <unistd.h>

#include <algorithm>

#include "RURedOvarazEda/Link/KYFrameMessage.h"
#include "RURedOvarazEda/Link/KYPacketMessage.h"
#include "RURedOvarazEda/Link/KYScreenShareKeys.h"
#include "RURedOvarazEda/Link/KYSlotMessages.h"
#include "RURedOvarazEda/Platform/KYLog.h"

namespace ky {

std::shared_ptr<HostSharedMemoryLink> HostSharedMemoryLink::listen(const Platform& platform,
                                                                   SerialQueuePtr queue,
                                                                   const std::string& path,
                                                                   std::shared_ptr<HostCounters> counters,
                                                                   Hooks hooks) {
    // The constructor is private, so make_shared cannot be used. The link must already be owned by
    // a shared_ptr here, as it is handed to the socket as its delegate; queue is copied because
    // the socket needs it too.
    std::shared_ptr<HostSharedMemoryLink> link(
        new HostSharedMemoryLink(queue, path, std::move(counters), platform.systemVersion, std::move(hooks)));
    PacketSocketPtr listener = platform.makePacketSocket(link, queue);
    Error error;
    if (!listener || !listener->listen(path, &error)) {
        KYLog("Shared-memory listener not opened, offering TCP only: %@",
              listener ? error.description() : "no socket made");
        return nullptr;
    }
    link->listener_ = std::move(listener);
    KYLog("Shared-memory listener at %@", path);
    return link;
}

HostSharedMemoryLink::HostSharedMemoryLink(SerialQueuePtr queue, std::string path,
                                           std::shared_ptr<HostCounters> counters,
                                           std::shared_ptr<SystemVersion> system, Hooks hooks)
    : queue_(std::move(queue)),
      path_(std::move(path)),
      counters_(std::move(counters)),
      system_(std::move(system)),
      hooks_(std::move(hooks)) {}

HostSharedMemoryLink::~HostSharedMemoryLink() {
    if (listener_) listener_->close();
}

// Runs on the queue and waits for it, so the pending list and the admitted pair are never changed
// under a running callback.
void HostSharedMemoryLink::close() {
    queue_->sync([this] {
        if (listener_) listener_->close();
        for (const PacketSocketPtr& waiting : pending_) waiting->close();
        pending_.clear();
        closeAdmitted();
    });
}

bool HostSharedMemoryLink::hasAdmitted() const {
    return admitted_ != nullptr;
}

void HostSharedMemoryLink::closeAdmitted() {
    if (admitted_) admitted_->close();
    admitted_.reset();
    reader_.reset();
}

void HostSharedMemoryLink::packetSocketDidAccept(PacketSocket& listener, const PacketSocketPtr& peer) {
    if (&listener != listener_.get()) return peer->close();
    const std::optional<PeerCredentials> credentials = peer->peerCredentials();
    // Credentials that cannot be read refuse the peer just as a foreign uid does; the log then
    // shows -1.
    if (!credentials || credentials->uid != static_cast<std::int64_t>(geteuid())) {
        HostCounters::add(counters_->sharedMemoryPeersRefusedOtherUser);
        KYLog("Refused a shared-memory connection of uid %lld: only this user's broadcaster may send",
              credentials ? static_cast<long long>(credentials->uid) : -1LL);
        return peer->close();
    }
    // Checked before the new peer goes in: with 16 waiting, the front one, which is the oldest, is
    // closed and the list is back at 16 after the push.
    if (pending_.size() >= kMaxPending) {
        HostCounters::add(counters_->peersCrowdedOut);
        pending_.front()->close();
        pending_.erase(pending_.begin());
    }
    pending_.push_back(peer);
    const std::weak_ptr<HostSharedMemoryLink> weakSelf = weak_from_this();
    // The timer is not cancelled when a first packet arrives; it then finds the socket gone from
    // pending_ and does nothing. It holds the link weakly and the socket as a bare address, so it
    // keeps neither alive.
    queue_->asyncAfter(kFirstPacketTimeout, [weakSelf, sock = peer.get()] {
        if (auto self = weakSelf.lock()) self->closeFirstPacketLate(sock);
    });
}

// The pointer is only compared, never dereferenced, since the socket may be gone by now.
void HostSharedMemoryLink::closeFirstPacketLate(const PacketSocket* sock) {
    for (auto it = pending_.begin(); it != pending_.end(); ++it)
        if (it->get() == sock) {
            HostCounters::add(counters_->peersRefusedSilent);
            KYLog("Shared-memory connection sent no first packet within %.0f s, closing it",
                  kFirstPacketTimeout);
            (*it)->close();
            // Erasing invalidates the loop's iterator, hence the return right after.
            pending_.erase(it);
            return;
        }
}

// Null means the socket is not waiting, which is how the callbacks tell a pending connection from
// the admitted one. The pointer is copied before the erase so that the socket outlives its place
// in the list.
PacketSocketPtr HostSharedMemoryLink::takePending(const PacketSocket& sock) {
    auto it = std::find_if(pending_.begin(), pending_.end(),
                           [&](const PacketSocketPtr& p) { return p.get() == &sock; });
    if (it == pending_.end()) return nullptr;
    PacketSocketPtr taken = *it;
    pending_.erase(it);
    return taken;
}

// A waiting connection leaves the list before its packet is judged, so it gets one attempt.
// Packets of a socket that is neither waiting nor admitted, such as a replaced one, are dropped.
void HostSharedMemoryLink::packetSocketDidReceive(PacketSocket& sock, ReceivedPacket& packet) {
    if (PacketSocketPtr connection = takePending(sock)) return takeFirstPacket(connection, packet);
    if (&sock == admitted_.get()) takePacket(packet);
}

void HostSharedMemoryLink::takeFirstPacket(const PacketSocketPtr& connection, ReceivedPacket& packet) {
    const std::optional<PacketMessage> split = splitPacket(packet.bytes);
    // A packet that cannot be split is given a header-line problem, so that checkFirstLine judges
    // both failures in one place.
    const ParsedHeaderLine parsed =
        split ? parseHeaderLine(split->line) : ParsedHeaderLine{HeaderLineProblem::NotEndedByCRLF, {}, {}};
    const PeerVerdict verdict = checkFirstLine(parsed, hooks_.admission());
    if (verdict != PeerVerdict::Admitted) {
        switch (verdict) {
            case PeerVerdict::NotAHeader:
                HostCounters::add(counters_->peersRefusedNotAHeader);
                break;
            case PeerVerdict::MissingToken:
                HostCounters::add(counters_->peersRefusedMissingToken);
                break;
            default:
                HostCounters::add(counters_->peersRefusedWrongToken);
                break;
        }
        KYLog("new shared-memory connection refused (%s), closing it", describe(verdict));
        return connection->close();
    }
    // Asked only after the token check, and before the old connection is touched: a refusal here
    // leaves the admitted connection running.
    if (!hooks_.admit(parsed.header)) return connection->close();
    closeAdmitted();
    HostCounters::add(counters_->sharedMemoryConnectionsAdmitted);
    // Releases go out from whichever thread drops a frame's last reference, also once the connection
    // has gone (then they are dropped: its slots went with it).
    const std::weak_ptr<PacketSocket> weakConnection = connection;
    // Holds the socket weakly, so a frame kept for long does not keep a dead connection, and
    // shares the counters, so it can run after the link itself is gone.
    auto sendRelease = [weakConnection, counters = counters_](const SlotRef& ref) {
        const PacketSocketPtr open = weakConnection.lock();
        if (!open) return;
        const FrameMessage release = buildFrameMessage(makeReleaseHeader(ref), Data());
        // A release that could not be built counts as unsent, like one the socket did not take.
        const PacketSendResult sent =
            release.head.empty() ? PacketSendResult::Full : open->send(release.head, Data(), nullptr);
        if (sent != PacketSendResult::Sent && sent != PacketSendResult::Closed)
            HostCounters::add(counters->sharedMemoryReleasesUnsent);
    };
    reader_ = std::make_unique<SharedMemoryReader>(system_, std::move(sendRelease));
    admitted_ = connection;
}

void HostSharedMemoryLink::takePacket(ReceivedPacket& packet) {
    // Read before the reader gets the packet, which it may change.
    const std::size_t bytes = packet.bytes.size();
    HostCounters::add(counters_->bytesReceived, bytes);
    SharedMemoryReader::Step step = reader_->take(packet, hooks_.admission());
    counters_->refused(step.refused);
    if (step.closeConnection) {
        KYLog("shared-memory connection closed: %@", step.closeReason);
        // A close that carries no refusal of its own is counted here, so each close the reader
        // asks for shows up in some counter.
        if (step.refused == MessageRefusal::None) HostCounters::add(counters_->sharedMemoryRingsRefused);
        // Cleared before the hook runs, so hasAdmitted is already false inside ended.
        closeAdmitted();
        hooks_.ended();
        return;
    }
    // A step may carry no message; heard is still called. Messages of other types are dispatched
    // without a count of their own.
    if (step.message) {
        const std::string& type = (*step.message)[KYScreenShareFrameDataTypeKey].stringValue();
        if (type == KYScreenShareVideoFrameKey)
            HostCounters::add(counters_->sharedMemoryVideoFramesReceived);
        else if (type == KYScreenShareAudioAppFrameKey)
            HostCounters::add(counters_->sharedMemoryAudioBlocksReceived);
        hooks_.dispatch(*step.message);
    }
    hooks_.heard();
}

void HostSharedMemoryLink::packetSocketDidClose(PacketSocket& sock, const Error& error) {
    if (PacketSocketPtr connection = takePending(sock)) {
        HostCounters::add(counters_->peersRefusedSilent);
        return;
    }
    // A socket already replaced or let go no longer matches, so its late close does not report the
    // current connection as ended.
    if (&sock != admitted_.get()) return;
    KYLog("shared-memory broadcaster connection ended:%@", error);
    closeAdmitted();
    hooks_.ended();
}

}  // namespace ky
