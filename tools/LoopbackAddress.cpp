/*
 * Builds the IPv4 loopback socket address for a host-order port.
 */
#include "tools/LoopbackAddress.h"

#include <arpa/inet.h>

namespace ky::tools {

sockaddr_in loopbackAddress(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Sockets want network byte order: port 8080 is stored as bytes 1F 90.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

}  // namespace ky::tools
