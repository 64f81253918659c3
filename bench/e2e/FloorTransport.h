#pragma once
// The floor's plain transport: a loopback TCP listener in the host, a connection from the broadcaster
// with Nagle off (as the library's socket: each message is one gather write), and plain readers.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "e2e/Deliveries.h"

namespace ky::e2e {

/// Listens on 127.0.0.1, on a port the kernel picks (`*port`).
int plainListener(std::uint16_t* port);
int plainConnect(std::uint16_t port);
/// One message on `fd`: the header line and the payload in one gather write, repeated until all is out.
void plainSend(int fd, std::string_view head, const void* payload, std::size_t size);
/// Accepts one connection and reads `frames` messages of it: the header line through a 64 KiB buffer,
/// the payload first from what the buffer holds, then straight into a payload buffer that is reused.
void plainRead(int listener, std::uint64_t frames, std::size_t payloadSize, Deliveries& deliveries);
/// Accepts one connection and reads it to its end, through a 64 KiB buffer; the bytes read.
std::uint64_t plainDrain(int listener);

}  // namespace ky::e2e
