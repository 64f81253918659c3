/*
 * Turns each received packet into one Step: a message to hand on, a refusal to count, a reason to
 * close the connection, or none of these, as after a ring is adopted. take parses the header line
 * and checks the token before it routes the packet to takeFrame, the slot receiver or takeMessage.
 * Ring and slot state stays in slots_ from packet to packet, while reader_ is started anew for
 * each message.
 */
#include "RURedOvarazEda/Host/KYSharedMemoryReader.h"

#include "RURedOvarazEda/Link/KYPacketMessage.h"
#include "RURedOvarazEda/Link/KYScreenShareKeys.h"
#include "RURedOvarazEda/Link/KYSlotMessages.h"
#include "RURedOvarazEda/Platform/KYLog.h"

namespace ky {

namespace {
// With no default case, a compiler can warn of an enumerator left out; the last return serves a
// value outside the enum.
const char* describe(SlotReceiver::RingVerdict verdict) {
    switch (verdict) {
        case SlotReceiver::RingVerdict::Adopted:
            return "adopted";
        case SlotReceiver::RingVerdict::BadAnnouncement:
            return "a ring announcement that does not fit";
        case SlotReceiver::RingVerdict::NoRegion:
            return "a ring announced without its memory";
        case SlotReceiver::RingVerdict::RegionRefused:
            return "a ring whose memory was refused";
    }
    return "unknown";
}
}  // namespace

SharedMemoryReader::SharedMemoryReader(std::shared_ptr<SystemVersion> system,
                                       SlotReceiver::ReleaseSender sendRelease)
    : reader_(std::move(system)), slots_(std::move(sendRelease)) {}

SharedMemoryReader::Step SharedMemoryReader::take(ReceivedPacket& packet, const PeerAdmission& admission) {
    Step step;
    std::optional<PacketMessage> split = splitPacket(packet.bytes);
    ParsedHeaderLine parsed;
    if (split) parsed = parseHeaderLine(split->line);
    if (!split || parsed.problem != HeaderLineProblem::None) {
        KYLog("shared-memory packet of %lu bytes without a header line, dropped", packet.bytes.size());
        step.refused = MessageRefusal::BadHeader;
        return step;
    }
    FrameHeader& header = parsed.header;
    // A malformed header costs only its packet; a failed check also ends the connection.
    if (checkHeader(header.entries, admission) != PeerVerdict::Admitted) {
        step.refused = MessageRefusal::PeerCheck;
        step.closeConnection = true;
        step.closeReason = "a header that failed the token check";
        return step;
    }
    if (header.kind == FrameKind::Video) return takeFrame(std::move(header));
    if (parseSlotsHeader(header)) {
        Error error;
        // Only this branch moves the region out of the caller's packet.
        const SlotReceiver::RingVerdict verdict = slots_.adoptRing(header, std::move(packet.region), &error);
        if (verdict != SlotReceiver::RingVerdict::Adopted) {
            step.closeConnection = true;
            step.closeReason = describe(verdict);
            if (verdict == SlotReceiver::RingVerdict::RegionRefused)
                step.closeReason += ": " + error.description();
        }
        return step;
    }
    return takeMessage(std::move(header), split->payload, admission);
}

SharedMemoryReader::Step SharedMemoryReader::takeFrame(FrameHeader header) {
    Step step;
    SlotReceiver::Frame frame = slots_.takeFrame(header);
    step.refused = frame.refused;
    // closeConnection stays false, so one bad frame does not end the connection.
    if (frame.refused != MessageRefusal::None) {
        KYLog("shared-memory frame refused (%s): %@",
              frame.refused == MessageRefusal::BadSize ? "its size does not fit its ring"
                                                       : "no slot it may name",
              header.entries);
        return step;
    }
    // The slot was acceptable, so this drop carries neither a message nor a refusal.
    if (frame.bytes.empty()) {
        KYLog("No memory for a shared-memory frame, dropped");
        return step;
    }
    Value::Dictionary& entries = header.entries.mutableDictionary();
    // The token and the slot's whereabouts serve the transport alone and must go before the
    // entries become the message.
    for (const char* key : {KYScreenShareTokenKey, kRingKey, kSlotKey, kSequenceKey}) entries.erase(key);
    header.entries.set(KYScreenShareVideoFrameDataKey, std::move(frame.bytes));
    step.message = std::move(header.entries);
    return step;
}

// An earlier packet may have left the reader waiting for a payload that never came, hence the
// restart before each header.
SharedMemoryReader::Step SharedMemoryReader::takeMessage(FrameHeader header, const Data& payload,
                                                         const PeerAdmission& admission) {
    (void)reader_.start();
    FrameMessageReader::Step line = reader_.didReadHeader(std::move(header), 0, admission);
    Step step;
    step.refused = line.refused;
    const bool wantsPayload =
        !line.reads.empty() && line.reads.front().kind == FrameMessageReader::Read::Kind::Length;
    if (!wantsPayload) {
        // A header the reader refused has no message and keeps its own reason. A complete message
        // followed by 3 stray bytes becomes BadSize; with none it is handed on.
        if (line.message && !payload.empty()) {
            step.refused = MessageRefusal::BadSize;  // a payload its header did not announce
            return step;
        }
        step.message = std::move(line.message);
        return step;
    }
    if (payload.empty()) {
        step.refused = MessageRefusal::BadSize;  // the payload announced is not in the packet
        return step;
    }
    // The rest of the packet goes in as a single read, and the reader's verdict on it is passed on
    // unchanged.
    FrameMessageReader::Step rest = reader_.didRead(payload, 0, admission);
    step.refused = rest.refused;
    step.message = std::move(rest.message);
    return step;
}

}  // namespace ky
