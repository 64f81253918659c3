/*
 * Maps the transport option's text to its enum and names the link that a run's frames took.
 */
#include "common/Transport.h"

namespace ky::demo {

std::optional<Transport> parseTransport(std::string_view text) {
    if (text == "auto") return Transport::Auto;
    if (text == "tcp") return Transport::Tcp;
    if (text == "shm") return Transport::SharedMemory;
    return std::nullopt;
}

std::string transportUsed(std::uint64_t sharedMemoryFrames, std::uint64_t videoMessages) {
    if (videoMessages == 0) return "none";
    if (sharedMemoryFrames == 0) return "tcp";
    // Of 300 messages, 300 shared frames give "shm" and 120 give "shm and tcp".
    return sharedMemoryFrames >= videoMessages ? "shm" : "shm and tcp";
}

}  // namespace ky::demo
