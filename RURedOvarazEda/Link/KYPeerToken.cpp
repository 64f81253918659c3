#include "RURedOvarazEda/Link/KYPeerToken.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "RURedOvarazEda/Core/KYErrorDomains.h"

namespace ky {

std::optional<std::string> makePeerToken(Error* error) {
    std::uint8_t random[16];
    std::size_t filled = 0;
    while (filled < sizeof random) {
        // Blocks only until the kernel's pool is first initialised, early in boot.
        ssize_t n = getrandom(random + filled, sizeof random - filled, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (error) *error = Error::withDescription(kRandomErrorDomain, errno, std::strerror(errno));
            return std::nullopt;
        }
        filled += static_cast<std::size_t>(n);
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string token;
    for (std::uint8_t b : random) {
        token += kHex[b >> 4];
        token += kHex[b & 0x0F];
    }
    return token;
}

bool peerTokenMatches(std::string_view expected, std::string_view presented) {
    if (expected.empty() || expected.size() != presented.size()) return false;
    // No early exit: every byte is looked at whatever the first difference.
    volatile unsigned char difference = 0;
    for (std::size_t i = 0; i < expected.size(); ++i)
        difference = static_cast<unsigned char>(difference | (expected[i] ^ presented[i]));
    return difference == 0;
}

}  // namespace ky
