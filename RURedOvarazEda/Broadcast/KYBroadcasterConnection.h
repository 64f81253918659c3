#pragma once
// ky::BroadcasterConnection: one of the broadcaster's connections to the host, with the token it was
// dialled with and the header lines it keeps. Any thread: the sample threads write on it at once.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "RURedOvarazEda/Broadcast/KYScreenShareBroadcasterCounters.h"
#include "RURedOvarazEda/Core/KYData.h"
#include "RURedOvarazEda/Core/KYMutex.h"
#include "RURedOvarazEda/Core/KYValue.h"
#include "RURedOvarazEda/Link/KYVideoHeadTemplate.h"
#include "RURedOvarazEda/Platform/KYAsyncSocket.h"

namespace ky {

// One connection with the token it was dialled with, so a header never carries another connection's
// token. The socket is disconnected when the last holder lets go: a send that picked the connection up
// just before it was replaced finishes its write first, and nothing is written after the disconnect.
// The writes it took are counted here and those that went out by its socket (which tells none of
// them), so that those it never completed are known when it goes.
class BroadcasterConnection {
public:
    AsyncSocketPtr socket;
    std::string host;
    std::uint16_t port;
    std::optional<std::string> token;
    BroadcasterCounters& counters;
    mutable std::atomic<std::uint64_t> writesQueued{0};
    // Media clock seconds of the last message queued, for the keepalive.
    mutable std::atomic<double> lastWriteAt;
    // This connection's keepalive line, with its token.
    Data keepaliveHead;
    BroadcasterConnection(AsyncSocketPtr s, std::string h, std::uint16_t p, std::optional<std::string> t,
                          BroadcasterCounters& c, double now);
    BroadcasterConnection(const BroadcasterConnection&) = delete;
    BroadcasterConnection& operator=(const BroadcasterConnection&) = delete;
    ~BroadcasterConnection() {
        socket->disconnect();  // from here the socket's count holds still
        const std::uint64_t queued = writesQueued.load();
        counters.failed(queued - std::min(socket->writesCompleted(), queued));
    }
    /// The header line (with its CR LF) of an audio message of `payloadSize` bytes at `sampleRate`
    /// with this connection's token. Audio blocks come in a few sizes (a buffer completes two or three
    /// 10 ms blocks, say), so the lines of the last few sizes are kept and shared by the messages
    /// after them instead of being built and serialised again.
    Data audioHead(std::int32_t sampleRate, std::size_t payloadSize) const;
    /// The header line (with its CR LF) of a video message of `payloadSize` bytes for `info`, with
    /// this connection's token: the last line, with the frame's timestamp written in.
    Data videoHead(const Value& info, std::size_t payloadSize) const;

private:
    struct AudioHead {
        std::int32_t sampleRate = 0;
        std::size_t payloadSize = 0;
        Data line;
    };
    static constexpr std::size_t kAudioHeadsKept = 4;
    mutable Mutex audioHeadMutex_;
    mutable AudioHead audioHeads_[kAudioHeadsKept] KY_GUARDED_BY(audioHeadMutex_);
    mutable std::size_t nextAudioHead_ KY_GUARDED_BY(audioHeadMutex_) = 0;  // the one replaced next
    mutable Mutex videoHeadMutex_;
    mutable VideoHeadTemplate videoHead_ KY_GUARDED_BY(videoHeadMutex_);
};

}  // namespace ky
