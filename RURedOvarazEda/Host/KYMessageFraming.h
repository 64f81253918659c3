#pragma once
// ky::MessageFraming: the admitted connection's reader as the socket's framing. The socket runs it on its
// own thread, so that a frame reaches the host's delegate queue once, header and payload together; the
// host hands it the connection's first header itself, parsed already, on the delegate queue, before any
// other read is queued. One thread at a time, the one reading. (step and queue stay public for the receive
// benchmark, which measures the reader driven from a queue against the framed socket.)

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "RURedOvarazEda/Host/KYScreenShareHostCounters.h"
#include "RURedOvarazEda/Link/KYFrameMessageReader.h"
#include "RURedOvarazEda/Link/KYPeerAdmission.h"
#include "RURedOvarazEda/Platform/KYAsyncSocket.h"

namespace ky {

class MessageFraming final : public AsyncSocketFraming {
public:
    /// `admission` gives who may send now; it is asked at every header, on the reading thread, and must
    /// not block. Line reads get `lineTimeout` seconds (negative: none), payload reads `payloadTimeout`.
    /// Every byte read and every message refused is counted in `counters`. Headers are read as `system`
    /// takes them.
    MessageFraming(std::function<PeerAdmission()> admission, double lineTimeout, double payloadTimeout,
                   std::shared_ptr<HostCounters> counters, std::shared_ptr<SystemVersion> system);

    /// The reader's step for one completed read of the connection, counted.
    FrameMessageReader::Step step(const Data& data, std::int64_t tag);
    /// Queues one of the reader's reads on `sock`, with this framing's timeouts.
    void queue(AsyncSocket& sock, const FrameMessageReader::Read& read) const;

    /// As the socket's framing: a step, then its reads queued, or the connection closed when its peer
    /// failed the token check. Returns the message the step completed.
    std::optional<Value> didReadData(AsyncSocket& sock, const Data& data, std::int64_t tag) override;
    /// The connection's first line, `lineLength` bytes that the host read and parsed into `header` to
    /// admit the connection: taken as didReadData takes a line, without parsing it again.
    std::optional<Value> didReadFirstHeader(AsyncSocket& sock, FrameHeader header, std::size_t lineLength,
                                            std::int64_t tag);
    /// Whether didReadData closed the connection for a failed token check. Any thread.
    bool refused() const { return refused_.load(); }

private:
    std::optional<Value> take(AsyncSocket& sock, FrameMessageReader::Step next);

    const std::function<PeerAdmission()> admission_;
    const double lineTimeout_;
    const double payloadTimeout_;
    const std::shared_ptr<HostCounters> counters_;
    FrameMessageReader reader_;
    std::atomic<bool> refused_{false};
};

}  // namespace ky
