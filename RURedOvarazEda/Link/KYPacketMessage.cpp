/*
 * Splits a packet at its first CR LF without copying: the line and the payload both point into the
 * packet's bytes.
 */
#include "RURedOvarazEda/Link/KYPacketMessage.h"

#include "RURedOvarazEda/Link/KYFrameMessageReader.h"

namespace ky {

std::optional<PacketMessage> splitPacket(const Data& packet) {
    const std::string_view bytes = packet.view();
    // The CR LF must itself end within the bound.
    const std::size_t end = bytes.substr(0, kMaxHeaderLineLength).find("\r\n");
    if (end == std::string_view::npos) return std::nullopt;
    const std::size_t lineLength = end + 2;
    PacketMessage message{bytes.substr(0, lineLength), Data()};
    if (lineLength < bytes.size()) {
        auto* payload = const_cast<std::uint8_t*>(packet.bytes() + lineLength);
        // The release callback frees nothing; its captured copy of the packet keeps the bytes
        // alive for the payload.
        message.payload =
            Data::takeWithRelease(payload, bytes.size() - lineLength, [kept = packet](std::uint8_t*) {});
    }
    return message;
}

}  // namespace ky
