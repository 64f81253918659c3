#include "e2e/FloorSender.h"

#include <sys/uio.h>

#include <algorithm>
#include <cstdio>

#include "e2e/Clocks.h"
#include "e2e/Fail.h"

namespace ky::e2e {

FloorSender::FloorSender(const Case& c, std::size_t headerSize) : conversion_(c) {
    header_ = "{\"timestamp\":";
    stamp_ = header_.size();
    header_.resize(std::max(headerSize, stamp_ + 40), ' ');
    header_.replace(header_.size() - 3, 3, "}\r\n");
}

std::int64_t FloorSender::send(int fd, const ky::PixelBuffer& p, Conversion conversion) {
    const std::int64_t cpu0 = threadCpuNs();
    const std::vector<std::uint8_t>& payload = conversion_.convert(p, conversion);
    const std::int64_t converted = threadCpuNs() - cpu0;

    char stamp[32];
    const int n = std::snprintf(stamp, sizeof stamp, "%.3f", mediaMs());
    header_.replace(stamp_, static_cast<std::size_t>(n), stamp, static_cast<std::size_t>(n));
    iovec parts[2] = {{header_.data(), header_.size()},
                      {const_cast<std::uint8_t*>(payload.data()), payload.size()}};
    for (int index = 0; index < 2;) {
        const ssize_t sent = writev(fd, parts + index, 2 - index);
        if (sent <= 0) fail("plain write failed");
        for (auto done = static_cast<std::size_t>(sent); done > 0 && index < 2;) {
            const std::size_t part = std::min(done, parts[index].iov_len);
            parts[index].iov_base = static_cast<char*>(parts[index].iov_base) + part;
            parts[index].iov_len -= part;
            done -= part;
            if (parts[index].iov_len == 0) ++index;
        }
    }
    return converted;
}

}  // namespace ky::e2e
