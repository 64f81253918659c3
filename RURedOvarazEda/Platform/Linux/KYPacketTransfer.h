#pragma once
// One packet in or out of a sequenced-packet socket, with at most one descriptor passed along
// (SCM_RIGHTS): the system calls the packet socket makes, never waiting. Any thread.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "RURedOvarazEda/Core/KYData.h"
#include "RURedOvarazEda/Platform/KYPacketSocket.h"

namespace ky {

/// Sends `head` and `payload` as one packet on `fd`, passing `passedFd` along when it is 0 or more.
PacketSendResult sendPacket(int fd, const Data& head, const Data& payload, int passedFd);

struct PacketReceipt {
    enum class Outcome {
        Packet,   // `bytes`, with `passedFd` when one came along (else -1), which the caller now owns
        Nothing,  // no packet waiting
        Ended,    // the other end closed
        Refused,  // too large, or more than one descriptor (those passed are closed): the link is broken
        Failed,   // the system's error is `errorCode`
    };
    Outcome outcome = Outcome::Nothing;
    Data bytes;
    int passedFd = -1;
    int errorCode = 0;
};

/// Receives the next packet on `fd` into `scratch` (kMaxPacketBytes + 1 bytes, so a larger packet is
/// seen), its bytes then copied out whole.
PacketReceipt receivePacket(int fd, std::vector<std::uint8_t>& scratch);

}  // namespace ky
