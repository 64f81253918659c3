#pragma once
// ky::FrameMessageReader: the host's message reader, a two-state machine over the completed reads of one
// connection (a header line, then exactly "dataSize" bytes). It knows no socket: each completion goes in,
// and out come the message it completed, if any, and the reads to queue next. Runs on whichever thread
// reads the connection (see ky::MessageFraming), one at a time; not synchronised.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "RURedOvarazEda/Core/KYData.h"
#include "RURedOvarazEda/Core/KYValue.h"
#include "RURedOvarazEda/Link/KYFrameHeader.h"
#include "RURedOvarazEda/Link/KYMessageRefusal.h"
#include "RURedOvarazEda/Link/KYPeerAdmission.h"
#include "RURedOvarazEda/Platform/KYPlatform.h"

namespace ky {

/// The largest "dataSize" taken: the I420 frame of libyuv's largest side, 32768 x 32768 x 3 / 2 bytes.
/// Every frame the library can produce fits (its video sizes are worked out in 32-bit arithmetic, which
/// keeps a frame below 2^30 bytes; an audio block is below 65536 bytes).
inline constexpr std::int64_t kMaxFrameDataSize = 32768LL * 32768 * 3 / 2;

/// A video "dataSize" must be the packed I420 size of the header's "width" and "height", and an audio
/// one at most ky::kMaxAudioDataSize: a peer cannot announce more than the frame it describes.

/// The longest header line read, CR LF included: far above any header a writer sends (some 200 bytes),
/// and small enough that no line can make the socket buffer grow without end.
inline constexpr std::size_t kMaxHeaderLineLength = 16384;

class FrameMessageReader {
public:
    /// Headers are taken only where `system` is recent enough (older broadcasters send none).
    explicit FrameMessageReader(std::shared_ptr<SystemVersion> system = Platform::current().systemVersion)
        : system_(std::move(system)) {}

    struct Read {
        enum class Kind {
            Line,       // up to and including CR LF, at most kMaxHeaderLineLength bytes
            Length,     // exactly `length` bytes (never 0)
            Available,  // whatever has arrived
        };
        Kind kind = Kind::Line;
        std::size_t length = 0;
        std::int64_t tag = 0;
        bool operator==(const Read&) const = default;
    };

    struct Step {
        /// A complete message: the header's entries (without "token") and the payload under "data",
        /// to be dispatched before the reads are queued.
        std::optional<Value> message;
        /// The reads to queue on the connection, in order.
        std::vector<Read> reads;
        /// The peer failed the token check: close the connection, queue nothing.
        bool closeConnection = false;
        /// Why a message was dropped at this step, for the host's statistics.
        MessageRefusal refused = MessageRefusal::None;
    };

    /// A new connection: any state back to awaiting a header. Returns the first read to queue.
    Read start();
    /// One completed read of the connection (`tag` is the read's tag). An empty one, bytes the socket
    /// dropped for want of memory, drops the message under way and reads the next header.
    Step didRead(const Data& data, std::int64_t tag, const PeerAdmission& admission);
    /// The line read the reader awaits, completed with `header`: the connection's first line, which
    /// whoever admitted the connection has parsed already. Taken as didRead takes a header line.
    Step didReadHeader(FrameHeader header, std::int64_t tag, const PeerAdmission& admission);

    /// True while a payload is awaited (state B).
    bool awaitingPayload() const { return parameter_.has_value(); }

private:
    void reset();
    void takeLine(std::string_view line, std::int64_t tag, const PeerAdmission& admission, Step& step);
    void takeHeader(std::string_view line, std::int64_t tag, const PeerAdmission& admission, Step& step);
    void takeParsedHeader(FrameHeader header, std::int64_t tag, const PeerAdmission& admission, Step& step);
    void takePayload(const Data& data, std::int64_t tag, Step& step);
    void queue(Step& step, Read read);
    bool takesHeaders() const { return system_->isIOS11OrLater(); }

    const std::shared_ptr<SystemVersion> system_;

    // State B: the header of the message being read and its "dataSize".
    std::optional<Value> parameter_;
    std::int64_t sizeNumber_ = 0;
    // Kinds of the reads queued and not completed yet, oldest first: a completion answers the oldest.
    std::deque<Read::Kind> outstanding_;
    // Inside a line longer than the bound, dropping its bytes up to the next CR LF.
    bool skipping_ = false;
    // The dropped bytes so far ended with CR, so a completion starting with LF ends the long line.
    bool skippedCR_ = false;
};

}  // namespace ky
