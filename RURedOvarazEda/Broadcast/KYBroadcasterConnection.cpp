/*
 * Builds the header lines that go out on one connection, each with that connection's token, and
 * keeps them for reuse. The keepalive line is serialised once at construction. Audio lines are
 * looked up by sample rate and payload size, video lines come from a template, and each kind has
 * its own mutex, so neither waits for the other.
 */
#include "RURedOvarazEda/Broadcast/KYBroadcasterConnection.h"

#include "RURedOvarazEda/Link/KYFrameMessage.h"
#include "RURedOvarazEda/Link/KYScreenShareKeys.h"

namespace ky {

BroadcasterConnection::BroadcasterConnection(AsyncSocketPtr s, std::string h, std::uint16_t p,
                                             std::optional<std::string> t, BroadcasterCounters& c, double now)
    : socket(std::move(s)),
      host(std::move(h)),
      port(p),
      token(std::move(t)),
      counters(c),
      lastWriteAt(now),
      videoHead_(token) {
    Value keepalive = makeKeepaliveHeader();
    if (token) keepalive.set(KYScreenShareTokenKey, *token);
    keepaliveHead = buildFrameMessage(keepalive, Data()).head;
}

Data BroadcasterConnection::audioHead(std::int32_t sampleRate, std::size_t payloadSize) const {
    MutexLock lock(audioHeadMutex_);
    // An empty line marks an entry not filled yet, so a lookup never returns it.
    for (const AudioHead& kept : audioHeads_)
        if (!kept.line.empty() && kept.sampleRate == sampleRate && kept.payloadSize == payloadSize)
            return kept.line;
    Value header = makeAudioHeader(sampleRate, payloadSize);
    if (token) header.set(KYScreenShareTokenKey, *token);
    AudioHead& made = audioHeads_[nextAudioHead_];
    // Replaces the oldest entry: with four kept, the index runs 0, 1, 2, 3, 0, and a fifth size
    // overwrites the first.
    nextAudioHead_ = (nextAudioHead_ + 1) % kAudioHeadsKept;
    made = {sampleRate, payloadSize, buildFrameMessage(header, Data()).head};
    return made.line;
}

Data BroadcasterConnection::videoHead(const Value& info, std::size_t payloadSize) const {
    MutexLock lock(videoHeadMutex_);
    return videoHead_.head(info, payloadSize);
}

}  // namespace ky
