#pragma once
// The IPv4 address of `port` on 127.0.0.1, where the tests' and the benchmarks' plain sockets stay.

#include <netinet/in.h>

#include <cstdint>

namespace ky::tools {

sockaddr_in loopbackAddress(std::uint16_t port);

}  // namespace ky::tools
