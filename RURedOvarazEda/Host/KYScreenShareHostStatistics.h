#pragma once
// KYScreenShareHostStatistics: what the host has seen since it was made, as one snapshot
// (KYScreenShareHost::statistics, any thread).

#include <cstdint>

struct KYScreenShareHostStatistics {
    /// Connections whose first line proved them and which became the one read.
    std::uint64_t connectionsAdmitted = 0;
    /// Connections closed before they were admitted, by reason: no whole first line in time (or closed
    /// before one), a first line that is no header, a header without or with a wrong token, and
    /// connections closed to make room while the waiting set was full.
    std::uint64_t peersRefusedSilent = 0;
    std::uint64_t peersRefusedNotAHeader = 0;
    std::uint64_t peersRefusedMissingToken = 0;
    std::uint64_t peersRefusedWrongToken = 0;
    std::uint64_t peersCrowdedOut = 0;
    /// Broadcasters of the group refused because a broadcast that began after theirs took over.
    std::uint64_t peersRefusedSuperseded = 0;
    /// Broadcasts begun (a repeated started notification of a live one is not counted), ended by the
    /// finished notification, and ended because the broadcaster went away without it.
    std::uint64_t broadcastsStarted = 0;
    std::uint64_t broadcastsFinished = 0;
    std::uint64_t broadcastsLost = 0;
    /// Of the lost ones, those whose broadcaster went silent (neither a message nor a keepalive for 3 s,
    /// and not paused) while its connection stayed open: stopped or hung.
    std::uint64_t broadcastersSilent = 0;
    /// Times a newer broadcast of the group took over from the one followed, which was asked to stop.
    std::uint64_t broadcastsTakenOver = 0;
    /// Broadcast starts whose address could not be written to the app group's settings, so the
    /// broadcaster was not told to connect.
    std::uint64_t addressPublishFailures = 0;

    /// Messages read whole from the admitted connection and handed on: video frames and audio blocks.
    std::uint64_t videoFramesReceived = 0;
    std::uint64_t audioBlocksReceived = 0;
    /// Every byte read from admitted connections: header lines, payloads, and what was dropped.
    std::uint64_t bytesReceived = 0;
    /// Messages of the admitted connection that were dropped, by reason: a header line that is no JSON
    /// object, too long, or without an integer "dataSize"; a "dataSize" out of range, not the size its
    /// header describes, or not the size that arrived; a header that failed the token check (which
    /// also closes the connection).
    std::uint64_t messagesRefusedBadHeader = 0;
    std::uint64_t messagesRefusedBadSize = 0;
    std::uint64_t messagesRefusedPeerCheck = 0;

    /// The shared-memory transport's part: connections admitted over it (of connectionsAdmitted);
    /// connections refused because the kernel said another user runs their process; admitted ones
    /// closed because a ring they announced could not be read (not sealed, of another size, a layout
    /// that does not fit); the video frames and audio blocks received over it (of the counts above);
    /// and slot releases the socket would not take at once, so the broadcaster never got them back.
    std::uint64_t sharedMemoryConnectionsAdmitted = 0;
    std::uint64_t sharedMemoryPeersRefusedOtherUser = 0;
    std::uint64_t sharedMemoryRingsRefused = 0;
    std::uint64_t sharedMemoryVideoFramesReceived = 0;
    std::uint64_t sharedMemoryAudioBlocksReceived = 0;
    std::uint64_t sharedMemoryReleasesUnsent = 0;

    /// pullAudioData calls that filled the whole request, and those that did not (too little audio
    /// held, or no ring yet).
    std::uint64_t audioPullsWhole = 0;
    std::uint64_t audioPullsShort = 0;
    /// Bytes of audio waiting in the ring for the next pull.
    std::uint64_t audioRingBytes = 0;

    /// Video frames whose latency is summarised below: those handed to the delegate (or dropped for
    /// want of a video operation) in the last latencyWindowSeconds.
    std::uint64_t latencySamples = 0;
    /// From the frame's "timestamp" (the broadcaster's media clock when it converted the frame; the
    /// same clock on one machine) to the moment the host calls its delegate with it, in milliseconds,
    /// over the last latencyWindowSeconds. 0 while no frame came in that time.
    double latencyP50Ms = 0;
    double latencyP95Ms = 0;
    double latencyP99Ms = 0;
    double latencyMaxMs = 0;
    int latencyWindowSeconds = 0;
};
