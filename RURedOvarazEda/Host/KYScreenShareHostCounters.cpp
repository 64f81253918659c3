/*
 * Turns events on the host's socket, notification and audio paths into running totals, and copies
 * them out on request. Refused messages and video frames pass through the methods here, while
 * other code adds to the remaining counts directly. A video frame also feeds the latency window,
 * whose percentiles are worked out only when a snapshot is taken.
 */
#include "RURedOvarazEda/Host/KYScreenShareHostCounters.h"

#include "RURedOvarazEda/Link/KYScreenShareKeys.h"
#include "RURedOvarazEda/Platform/KYPlatform.h"

namespace ky {

// A reason without a case here would pass uncounted, so a new MessageRefusal value needs its own
// case and count.
void HostCounters::refused(MessageRefusal refusal) {
    switch (refusal) {
        case MessageRefusal::BadHeader:
            add(messagesRefusedBadHeader);
            break;
        case MessageRefusal::BadSize:
            add(messagesRefusedBadSize);
            break;
        case MessageRefusal::PeerCheck:
            add(messagesRefusedPeerCheck);
            break;
        case MessageRefusal::None:
            break;
    }
}

// The frame is counted before its timestamp is looked at, so videoFramesReceived can exceed the
// number of latencies recorded.
void HostCounters::videoFrame(const Value& message) {
    add(videoFramesReceived);
    const Value& stamp = message[KYScreenShareVideoFrameTimestampKey];
    // A frame without a numeric timestamp says nothing of its latency.
    double sentMs = 0;
    if (stamp.kind() == Value::Kind::Double)
        sentMs = stamp.doubleValue();
    else if (stamp.kind() == Value::Kind::Integer)
        sentMs = static_cast<double>(stamp.integerValue());
    else
        return;
    // Read once, so that the latency and the moment it is filed under agree.
    const double now = clock_->now();
    // The clock runs in seconds and the stamp in milliseconds: a stamp of 12500 read at 12.54
    // records 0.04.
    latency_.record(now - sentMs / 1e3, now);
}

// Each count is loaded on its own, so counts that move together may differ by an event still under
// way.
KYScreenShareHostStatistics HostCounters::snapshot() const {
    const auto read = [](const Count& n) { return n.load(std::memory_order_relaxed); };
    KYScreenShareHostStatistics s;
    s.connectionsAdmitted = read(connectionsAdmitted);
    s.peersRefusedSilent = read(peersRefusedSilent);
    s.peersRefusedNotAHeader = read(peersRefusedNotAHeader);
    s.peersRefusedMissingToken = read(peersRefusedMissingToken);
    s.peersRefusedWrongToken = read(peersRefusedWrongToken);
    s.peersCrowdedOut = read(peersCrowdedOut);
    s.peersRefusedSuperseded = read(peersRefusedSuperseded);
    s.broadcastsStarted = read(broadcastsStarted);
    s.broadcastsFinished = read(broadcastsFinished);
    s.broadcastsLost = read(broadcastsLost);
    s.broadcastersSilent = read(broadcastersSilent);
    s.broadcastsTakenOver = read(broadcastsTakenOver);
    s.addressPublishFailures = read(addressPublishFailures);
    s.videoFramesReceived = read(videoFramesReceived);
    s.audioBlocksReceived = read(audioBlocksReceived);
    s.bytesReceived = read(bytesReceived);
    s.messagesRefusedBadHeader = read(messagesRefusedBadHeader);
    s.messagesRefusedBadSize = read(messagesRefusedBadSize);
    s.messagesRefusedPeerCheck = read(messagesRefusedPeerCheck);
    s.audioPullsWhole = read(audioPullsWhole);
    // Includes pulls that found no store at all.
    s.audioPullsShort = read(audioPullsShort);
    // A level rather than a total: it falls as audio is pulled or the ring emptied.
    s.audioRingBytes = read(audioRingBytes);
    s.sharedMemoryConnectionsAdmitted = read(sharedMemoryConnectionsAdmitted);
    s.sharedMemoryPeersRefusedOtherUser = read(sharedMemoryPeersRefusedOtherUser);
    s.sharedMemoryRingsRefused = read(sharedMemoryRingsRefused);
    s.sharedMemoryVideoFramesReceived = read(sharedMemoryVideoFramesReceived);
    s.sharedMemoryAudioBlocksReceived = read(sharedMemoryAudioBlocksReceived);
    s.sharedMemoryReleasesUnsent = read(sharedMemoryReleasesUnsent);
    const LatencyWindow::Summary latency = latency_.summary(clock_->now());
    s.latencySamples = latency.samples;
    s.latencyP50Ms = latency.p50Ms;
    s.latencyP95Ms = latency.p95Ms;
    s.latencyP99Ms = latency.p99Ms;
    s.latencyMaxMs = latency.maxMs;
    s.latencyWindowSeconds = LatencyWindow::kSeconds;
    return s;
}

}  // namespace ky
