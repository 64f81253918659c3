#pragma once
// Plain TCP sockets on 127.0.0.1, where the tests' and the benchmarks' own connections stay.

#include <netinet/in.h>

#include <cstdint>

namespace ky::tools {

/// The IPv4 address of `port` on 127.0.0.1.
sockaddr_in loopbackAddress(std::uint16_t port);

/// A blocking connection to 127.0.0.1:`port`, closed on exec; -1 when it failed.
int connectToLoopback(std::uint16_t port);

/// A socket listening on 127.0.0.1 at a port the system chose, which goes to `*port`; -1 when it failed.
int listenOnLoopback(std::uint16_t* port, int backlog);

}  // namespace ky::tools
