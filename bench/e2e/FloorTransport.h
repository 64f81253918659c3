#pragma once
// The floor's plain transport: a loopback TCP listener in the host, a connection from the broadcaster
// with Nagle off (as the library's socket: each message is one gather write), and a plain reader.

#include <cstddef>
#include <cstdint>

#include "e2e/Deliveries.h"

namespace ky::e2e {

/// Listens on 127.0.0.1, on a port the kernel picks (`*port`).
int plainListener(std::uint16_t* port);
int plainConnect(std::uint16_t port);
/// Accepts one connection and reads `frames` messages of it: the header line through a 64 KiB buffer,
/// the payload first from what the buffer holds, then straight into a payload buffer that is reused.
void plainRead(int listener, std::uint64_t frames, std::size_t payloadSize, Deliveries& deliveries);

}  // namespace ky::e2e
