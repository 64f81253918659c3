/*
 * Sends one frame on the floor's path, timing the conversion alone.
 */
#include "e2e/FloorSender.h"

#include <cstdio>

#include "e2e/Clocks.h"
#include "e2e/FloorTransport.h"

namespace ky::e2e {

FloorSender::FloorSender(const Case& c, std::size_t headerSize)
    : conversion_(c), header_("timestamp", headerSize) {}

std::int64_t FloorSender::send(int fd, const ky::PixelBuffer& p, Conversion conversion) {
    const std::int64_t cpu0 = threadCpuNs();
    const std::vector<std::uint8_t>& payload = conversion_.convert(p, conversion);
    const std::int64_t converted = threadCpuNs() - cpu0;

    char stamp[32];
    // The stamp is taken once the conversion is done, so the latency the host works out from it
    // leaves the conversion's own time out.
    const int n = std::snprintf(stamp, sizeof stamp, "%.3f", mediaMs());
    plainSend(fd, header_.with({stamp, static_cast<std::size_t>(n)}), payload.data(), payload.size());
    return converted;
}

}  // namespace ky::e2e
