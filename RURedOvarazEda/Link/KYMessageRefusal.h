#pragma once
// ky::MessageRefusal: why the host's reader dropped a message of the admitted connection, if it did.

#include <cstdint>

namespace ky {

enum class MessageRefusal : std::uint8_t {
    None,
    BadHeader,  // no JSON object, longer than the bound, or without an integer "dataSize"
    BadSize,    // "dataSize" out of range, not its header's size, or not the size that arrived
    PeerCheck,  // the token check failed; the connection is closed
};

}  // namespace ky
