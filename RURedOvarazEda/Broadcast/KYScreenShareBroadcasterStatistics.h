#pragma once
// KYScreenShareBroadcasterStatistics: what a broadcaster has done with the samples it was given, as one
// snapshot (KYScreenShareBroadcaster::statistics, KYScreenShareSampleHandler::statistics; any thread).

#include <cstdint>

/// Where the broadcaster's link to the host stands.
enum class KYScreenShareBroadcasterConnectionState : std::uint8_t {
    Unconnected,  // no connection: none yet, or the last one ended; samples are dropped
    Connecting,   // dialled, not connected yet; what is sent waits in the socket's queue
    Connected,
    Finished,  // the broadcast finished
};

struct KYScreenShareBroadcasterStatistics {
    /// Video samples with an image, and what became of them: shed by the memory guard, dropped by the
    /// frame-rate limiter, and of those that passed both, converted to I420 and sent, or dropped
    /// unconverted because no connection was there to take them.
    std::uint64_t framesOffered = 0;
    std::uint64_t framesDroppedByMemoryGuard = 0;
    std::uint64_t framesDroppedByFrameRate = 0;
    std::uint64_t framesConverted = 0;
    std::uint64_t framesDroppedUnconnected = 0;

    /// Audio buffers let into the mixer, from the application and from the microphone; buffers of
    /// either that the memory guard shed, and that were dropped unresampled because no connection was
    /// there; mixed blocks the mixer gave back to send, and of those, the ones dropped because the
    /// connection had gone in between.
    std::uint64_t appAudioBuffersTaken = 0;
    std::uint64_t micAudioBuffersTaken = 0;
    std::uint64_t audioBuffersDroppedByMemoryGuard = 0;
    std::uint64_t audioBuffersDroppedUnconnected = 0;
    std::uint64_t audioBlocksMixed = 0;
    std::uint64_t audioBlocksDroppedUnconnected = 0;

    /// Messages queued on a connection (the hello line not counted) and their bytes, header lines
    /// included.
    std::uint64_t videoMessagesWritten = 0;
    std::uint64_t audioMessagesWritten = 0;
    std::uint64_t bytesWritten = 0;
    /// Writes queued that never went out: their connection ended (lost, replaced or finished) first.
    std::uint64_t writeFailures = 0;

    /// The process's resident size in bytes as the memory guard last read it, and the highest it read;
    /// 0 until the guard first reads (it reads once the first converted frame set the baseline).
    std::int64_t residentBytesLast = 0;
    std::int64_t residentBytesHighest = 0;

    /// Keepalive lines sent on a connection that had carried nothing for a second.
    std::uint64_t keepalivesWritten = 0;

    /// Connections that reached the host (made and connected); connections closed before anything went
    /// out because the socket at the other end belonged to another user (or to nobody it could name);
    /// and where the link stands now.
    std::uint64_t connectionsMade = 0;
    std::uint64_t peersRefusedOtherUser = 0;
    KYScreenShareBroadcasterConnectionState connectionState =
        KYScreenShareBroadcasterConnectionState::Unconnected;

    /// The shared-memory transport's part: connections made over it (of connectionsMade); rings made (a
    /// new one at every new frame size); frames written into a slot and sent (of videoMessagesWritten);
    /// frames dropped because every slot was still the host's (never waited for); releases of a slot
    /// the host did not hold, which change nothing; and times the broadcaster fell back to TCP: its
    /// shared-memory connection could not be made, its peer was another user's, or the connection
    /// failed. And whether the connection now is a shared-memory one.
    std::uint64_t sharedMemoryConnectionsMade = 0;
    std::uint64_t sharedMemoryRingsMade = 0;
    std::uint64_t sharedMemoryFramesWritten = 0;
    std::uint64_t sharedMemoryFramesDroppedNoSlot = 0;
    std::uint64_t sharedMemoryReleasesRefused = 0;
    std::uint64_t sharedMemoryFallbacks = 0;
    bool sharedMemoryTransport = false;
};
