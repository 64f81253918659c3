/*
 * Turns the admitted connection's completed socket reads into whole messages. Each read goes
 * through the reader, which answers with a step: the reads to queue next, perhaps a finished
 * message, or the order to close. The connection's first header enters by its own door, already
 * parsed, and both ways meet in take, which carries the step out. Reads are queued only as steps
 * ask for them, so the connection stalls if a step's reads are dropped.
 */
#include "RURedOvarazEda/Host/KYMessageFraming.h"

#include <utility>

namespace ky {

MessageFraming::MessageFraming(std::function<PeerAdmission()> admission, double lineTimeout,
                               double payloadTimeout, std::shared_ptr<HostCounters> counters,
                               std::shared_ptr<SystemVersion> system)
    : admission_(std::move(admission)),
      lineTimeout_(lineTimeout),
      payloadTimeout_(payloadTimeout),
      counters_(std::move(counters)),
      reader_(std::move(system)) {
    reader_.start();
}

FrameMessageReader::Step MessageFraming::step(const Data& data, std::int64_t tag) {
    counters_->add(counters_->bytesReceived, data.size());
    // A payload's read takes no admission: asked only at headers, it costs a lock and a token copy less
    // per frame.
    static const PeerAdmission kNotAsked;
    // awaitingPayload is asked before didRead runs, so it tells what the read just completed was,
    // not what comes next.
    FrameMessageReader::Step next =
        reader_.didRead(data, tag, reader_.awaitingPayload() ? kNotAsked : admission_());
    counters_->refused(next.refused);
    return next;
}

void MessageFraming::queue(AsyncSocket& sock, const FrameMessageReader::Read& read) const {
    switch (read.kind) {
        case FrameMessageReader::Read::Kind::Line:
            sock.readDataToData(CRLFData(), lineTimeout_, kMaxHeaderLineLength, read.tag);
            break;
        case FrameMessageReader::Read::Kind::Length:
            // Silence between messages is fine (a paused broadcast sends nothing); in the middle of one
            // it means a peer holding the host's memory.
            sock.readDataToLength(read.length, payloadTimeout_, read.tag);
            break;
        case FrameMessageReader::Read::Kind::Available:
            sock.readData(lineTimeout_, read.tag);
            break;
    }
}

std::optional<Value> MessageFraming::didReadData(AsyncSocket& sock, const Data& data, std::int64_t tag) {
    return take(sock, step(data, tag));
}

std::optional<Value> MessageFraming::didReadFirstHeader(AsyncSocket& sock, FrameHeader header,
                                                        std::size_t lineLength, std::int64_t tag) {
    // These bytes never pass through step, so they are counted here.
    counters_->add(counters_->bytesReceived, lineLength);
    FrameMessageReader::Step next = reader_.didReadHeader(std::move(header), tag, admission_());
    counters_->refused(next.refused);
    return take(sock, std::move(next));
}

std::optional<Value> MessageFraming::take(AsyncSocket& sock, FrameMessageReader::Step next) {
    // A closing step's reads and message are dropped. refused_ is set before disconnect, so that
    // whoever hears of the disconnection already finds refused() true.
    if (next.closeConnection) {
        refused_ = true;
        sock.disconnect();
        return std::nullopt;
    }
    for (const auto& read : next.reads) queue(sock, read);
    return std::move(next.message);
}

}  // namespace ky
