#pragma once
// The demo programs' --transport: which link the library may take to the other program.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ky::demo {

enum class Transport {
    Auto,          // shared memory where both programs offer it, else TCP
    Tcp,           // loopback TCP alone
    SharedMemory,  // as Auto, and ky-demo fails a run whose frames did not go over shared memory
};

/// The option as each program lists it.
inline constexpr const char* kTransportOption = "--transport";
inline constexpr const char* kTransportHelp =
    "tcp, shm or auto (default): shared memory where both programs offer it, else TCP (shm: as auto, and "
    "ky-demo fails the run unless the frames went over shared memory)";

/// "auto", "tcp" or "shm"; nothing for anything else.
std::optional<Transport> parseTransport(std::string_view text);
/// Whether the library may use shared memory.
inline bool allowsSharedMemory(Transport transport) {
    return transport != Transport::Tcp;
}
/// What carried a broadcaster's video messages, from how many of them went over shared memory: "tcp",
/// "shm", or "shm and tcp" when it fell back, or took both in turn; "none" without a message.
std::string transportUsed(std::uint64_t sharedMemoryFrames, std::uint64_t videoMessages);

}  // namespace ky::demo
