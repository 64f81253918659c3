#pragma once
// ky::HostCounters: the host's running counts behind KYScreenShareHostStatistics. Each count is a relaxed
// atomic that its one writer (the socket delegate queue, the notification thread, the lock queue or the
// pulling thread) moves on without waiting; snapshot reads them all from any thread. Nothing allocates.

#include <atomic>
#include <cstdint>
#include <memory>

#include "RURedOvarazEda/Core/KYValue.h"
#include "RURedOvarazEda/Host/KYLatencyWindow.h"
#include "RURedOvarazEda/Host/KYScreenShareHostStatistics.h"
#include "RURedOvarazEda/Link/KYMessageRefusal.h"
#include "RURedOvarazEda/Platform/KYMediaClock.h"

namespace ky {

class HostCounters {
public:
    using Count = std::atomic<std::uint64_t>;
    /// Latencies are measured against `clock`, the one the broadcaster stamps its frames by.
    explicit HostCounters(std::shared_ptr<MediaClock> clock) : clock_(std::move(clock)) {}

    Count connectionsAdmitted{0}, peersRefusedSilent{0}, peersRefusedNotAHeader{0},
        peersRefusedMissingToken{0}, peersRefusedWrongToken{0}, peersCrowdedOut{0}, peersRefusedSuperseded{0},
        broadcastsStarted{0}, broadcastsFinished{0}, broadcastsLost{0}, broadcastersSilent{0},
        broadcastsTakenOver{0}, addressPublishFailures{0};
    Count videoFramesReceived{0}, audioBlocksReceived{0}, bytesReceived{0};
    Count messagesRefusedBadHeader{0}, messagesRefusedBadSize{0}, messagesRefusedPeerCheck{0};
    Count audioPullsWhole{0}, audioPullsShort{0}, audioRingBytes{0};
    Count sharedMemoryConnectionsAdmitted{0}, sharedMemoryPeersRefusedOtherUser{0},
        sharedMemoryRingsRefused{0}, sharedMemoryVideoFramesReceived{0}, sharedMemoryAudioBlocksReceived{0},
        sharedMemoryReleasesUnsent{0};

    /// Adds one to `count`.
    static void add(Count& count, std::uint64_t n = 1) { count.fetch_add(n, std::memory_order_relaxed); }
    /// A message the reader dropped, by its reason (None counts nothing).
    void refused(MessageRefusal refusal);
    /// A video message about to reach the delegate: counts it, and its latency from its "timestamp"
    /// (milliseconds of the media clock) to the clock's reading now. Socket delegate queue.
    void videoFrame(const Value& message);
    /// An audio message about to reach the delegate or the ring.
    void audioBlock() { add(audioBlocksReceived); }
    /// A pull that did or did not fill its whole request.
    void pulled(bool whole) { add(whole ? audioPullsWhole : audioPullsShort); }
    void ringHolds(std::uint64_t bytes) { audioRingBytes.store(bytes, std::memory_order_relaxed); }

    KYScreenShareHostStatistics snapshot() const;

private:
    const std::shared_ptr<MediaClock> clock_;
    LatencyWindow latency_;
};

}  // namespace ky
