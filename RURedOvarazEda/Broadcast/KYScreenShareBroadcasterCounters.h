#pragma once
// ky::BroadcasterCounters: the broadcaster's running counts behind KYScreenShareBroadcasterStatistics.
// Every count is a relaxed atomic, moved on by the sample threads, the socket queue or the lifecycle
// thread without waiting; snapshot reads them from any thread. Nothing allocates.

#include <atomic>
#include <cstdint>

#include "RURedOvarazEda/Broadcast/KYScreenShareBroadcasterStatistics.h"

namespace ky {

/// Which kind of message a count is of.
enum class MessageKind { Video, Audio };

class BroadcasterCounters {
public:
    using Count = std::atomic<std::uint64_t>;
    using Kind = MessageKind;

    Count framesOffered{0}, framesDroppedByMemoryGuard{0}, framesDroppedByFrameRate{0}, framesConverted{0};
    Count appAudioBuffersTaken{0}, micAudioBuffersTaken{0}, audioBuffersDroppedByMemoryGuard{0},
        audioBuffersDroppedUnconnected{0}, audioBlocksMixed{0};
    Count keepalivesWritten{0}, connectionsMade{0}, peersRefusedOtherUser{0};
    Count sharedMemoryConnectionsMade{0}, sharedMemoryRingsMade{0}, sharedMemoryFramesWritten{0},
        sharedMemoryFramesDroppedNoSlot{0}, sharedMemoryReleasesRefused{0}, sharedMemoryFallbacks{0};

    static void add(Count& count, std::uint64_t n = 1) { count.fetch_add(n, std::memory_order_relaxed); }
    /// A message of `kind` that found no connection.
    void unconnected(Kind kind);
    /// A message of `kind` and `bytes` queued on a connection.
    void wrote(Kind kind, std::uint64_t bytes);
    /// Writes that a connection took and never completed.
    void failed(std::uint64_t writes) { add(writeFailures_, writes); }
    /// One reading of the resident size by the memory guard.
    void resident(std::int64_t bytes);

    /// The counts; the connection's state is the broadcaster's to fill in.
    KYScreenShareBroadcasterStatistics snapshot() const;

private:
    Count framesDroppedUnconnected_{0}, audioBlocksDroppedUnconnected_{0};
    Count videoMessagesWritten_{0}, audioMessagesWritten_{0}, bytesWritten_{0}, writeFailures_{0};
    std::atomic<std::int64_t> residentLast_{0}, residentHighest_{0};
};

}  // namespace ky
