#pragma once
// ky::SharedMemoryReader: the host's reader of one admitted shared-memory connection, packet by packet.
// Each packet's header must pass the token check as on TCP (else the connection is closed); a ring's
// announcement goes to the slot receiver with the region it brought (a ring refused closes the
// connection: its frames could not be read); a video header names its slot, whose bytes become the
// message's "data" without a copy; every other message (audio, keepalive) is read as the TCP reader reads
// it, its payload the rest of the packet. Knows no socket; one thread at a time (the connection's
// delegate queue).

#include <memory>
#include <optional>

#include "RURedOvarazEda/Core/KYValue.h"
#include "RURedOvarazEda/Host/KYSlotReceiver.h"
#include "RURedOvarazEda/Link/KYFrameMessageReader.h"
#include "RURedOvarazEda/Link/KYPeerAdmission.h"
#include "RURedOvarazEda/Platform/KYPacketSocket.h"

namespace ky {

class SharedMemoryReader {
public:
    /// Releases go out through `sendRelease` (see SlotReceiver); headers are read as `system` takes them.
    SharedMemoryReader(std::shared_ptr<SystemVersion> system, SlotReceiver::ReleaseSender sendRelease);

    struct Step {
        /// A complete message for the delegate: the header's entries without the token (and, for a frame,
        /// without its slot), the payload under "data".
        std::optional<Value> message;
        MessageRefusal refused = MessageRefusal::None;
        /// The peer failed the token check, or announced a ring that cannot be read: close the connection.
        bool closeConnection = false;
        /// Why the connection is to be closed, for the log.
        std::string closeReason;
    };
    /// One packet of the connection; its region, if any, is taken.
    Step take(ReceivedPacket& packet, const PeerAdmission& admission);

    /// Slots the host holds now.
    std::uint32_t heldSlots() const { return slots_.heldCount(); }

private:
    Step takeFrame(FrameHeader header);
    Step takeMessage(FrameHeader header, const Data& payload, const PeerAdmission& admission);

    FrameMessageReader reader_;
    SlotReceiver slots_;
};

}  // namespace ky
