/*
 * Keeps the running tallies behind a broadcast's statistics and copies them out on request.
 * Outcomes that differ by message kind go through small methods that pick the video or the audio
 * count, while other counts are public and raised directly by their owners through add. Memory
 * readings keep both the latest value and a peak. No lock ties the counts together, so a snapshot
 * taken during a broadcast may catch one count already raised and a related one not yet.
 */
#include "RURedOvarazEda/Broadcast/KYScreenShareBroadcasterCounters.h"

namespace ky {

namespace {
// Enough here because each count stands alone: no thread uses one to learn that other data is
// ready.
constexpr auto relaxed = std::memory_order_relaxed;
}

void BroadcasterCounters::unconnected(Kind kind) {
    add(kind == Kind::Video ? framesDroppedUnconnected_ : audioBlocksDroppedUnconnected_);
}

// Two separate additions, so a snapshot between them shows the message without its bytes.
void BroadcasterCounters::wrote(Kind kind, std::uint64_t bytes) {
    add(kind == Kind::Video ? videoMessagesWritten_ : audioMessagesWritten_);
    add(bytesWritten_, bytes);
}

void BroadcasterCounters::resident(std::int64_t bytes) {
    residentLast_.store(bytes, relaxed);
    // Several sample threads may read at once: the highest must not go back.
    std::int64_t highest = residentHighest_.load(relaxed);
    // A failed exchange reloads highest, so the test runs again on the current peak. With a peak
    // of 50 and readings of 70 and 90 racing, if 90 lands first, the exchange for 70 fails, sees
    // 90 and stops.
    while (bytes > highest && !residentHighest_.compare_exchange_weak(highest, bytes, relaxed)) {
    }
}

// Leaves connectionState and sharedMemoryTransport at their defaults, since no count here tells
// them.
KYScreenShareBroadcasterStatistics BroadcasterCounters::snapshot() const {
    const auto read = [](const Count& n) { return n.load(relaxed); };
    KYScreenShareBroadcasterStatistics s;
    s.framesOffered = read(framesOffered);
    s.framesDroppedByMemoryGuard = read(framesDroppedByMemoryGuard);
    s.framesDroppedByFrameRate = read(framesDroppedByFrameRate);
    s.framesConverted = read(framesConverted);
    s.framesDroppedUnconnected = read(framesDroppedUnconnected_);
    s.appAudioBuffersTaken = read(appAudioBuffersTaken);
    s.micAudioBuffersTaken = read(micAudioBuffersTaken);
    s.audioBuffersDroppedByMemoryGuard = read(audioBuffersDroppedByMemoryGuard);
    s.audioBuffersDroppedUnconnected = read(audioBuffersDroppedUnconnected);
    s.audioBlocksMixed = read(audioBlocksMixed);
    s.audioBlocksDroppedUnconnected = read(audioBlocksDroppedUnconnected_);
    s.videoMessagesWritten = read(videoMessagesWritten_);
    s.audioMessagesWritten = read(audioMessagesWritten_);
    s.bytesWritten = read(bytesWritten_);
    s.writeFailures = read(writeFailures_);
    s.residentBytesLast = residentLast_.load(relaxed);
    s.residentBytesHighest = residentHighest_.load(relaxed);
    s.keepalivesWritten = read(keepalivesWritten);
    s.connectionsMade = read(connectionsMade);
    s.peersRefusedOtherUser = read(peersRefusedOtherUser);
    s.sharedMemoryConnectionsMade = read(sharedMemoryConnectionsMade);
    s.sharedMemoryRingsMade = read(sharedMemoryRingsMade);
    s.sharedMemoryFramesWritten = read(sharedMemoryFramesWritten);
    s.sharedMemoryFramesDroppedNoSlot = read(sharedMemoryFramesDroppedNoSlot);
    s.sharedMemoryReleasesRefused = read(sharedMemoryReleasesRefused);
    s.sharedMemoryFallbacks = read(sharedMemoryFallbacks);
    return s;
}

}  // namespace ky
