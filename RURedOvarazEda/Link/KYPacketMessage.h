#pragma once
// One packet of the shared-memory transport as a message: its header line and the payload behind it in
// the same packet. Pure; any thread.

#include <optional>
#include <string_view>

#include "RURedOvarazEda/Core/KYData.h"

namespace ky {

struct PacketMessage {
    /// The header line, CR LF included; it views the packet's bytes.
    std::string_view line;
    /// What follows the line: the packet's own bytes, no copy (the packet lives as long as it does).
    Data payload;
};

/// The packet's line and payload; nothing when no CR LF ends a line within the longest header line.
std::optional<PacketMessage> splitPacket(const Data& packet);

}  // namespace ky
