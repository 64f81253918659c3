#include "e2e/FloorSender.h"

#include <libyuv/convert.h>
#include <libyuv/scale.h>
#include <sys/uio.h>

#include <algorithm>
#include <cstdio>

#include "e2e/Clocks.h"
#include "e2e/Fail.h"

namespace ky::e2e {

FloorSender::FloorSender(const Case& c, std::size_t headerSize)
    : c_(c),
      frame_(static_cast<std::size_t>(c.W) * c.H * 3 / 2),
      scaled_(static_cast<std::size_t>(c.w) * c.h * 3 / 2) {
    header_ = "{\"timestamp\":";
    stamp_ = header_.size();
    header_.resize(std::max(headerSize, stamp_ + 40), ' ');
    header_.replace(header_.size() - 3, 3, "}\r\n");
}

std::int64_t FloorSender::send(int fd, const ky::PixelBuffer& p, Conversion conversion) {
    const std::int64_t cpu0 = threadCpuNs();
    std::uint8_t* const sy = scaled_.data();
    std::uint8_t* const su = sy + c_.w * c_.h;
    std::uint8_t* const sv = su + c_.w * c_.h / 4;
    std::uint8_t* const y = frame_.data();
    std::uint8_t* const u = y + c_.W * c_.H;
    std::uint8_t* const v = u + c_.W * c_.H / 4;
    const int lumaStride = static_cast<int>(p.lumaStride);
    const int chromaStride = static_cast<int>(p.chromaStride);
    if (conversion == Conversion::TwoCalls) {
        libyuv::NV12ToI420(p.lumaPlane, lumaStride, p.chromaPlane, chromaStride, y, c_.W, u, c_.W / 2, v,
                           c_.W / 2, c_.W, c_.H);
        libyuv::I420Scale(y, c_.W, u, c_.W / 2, v, c_.W / 2, c_.W, c_.H, sy, c_.w, su, c_.w / 2, sv, c_.w / 2,
                          c_.w, c_.h, libyuv::kFilterNone);
    } else {
        libyuv::ScalePlane(p.lumaPlane, lumaStride, c_.W, c_.H, sy, c_.w, c_.w, c_.h, libyuv::kFilterNone);
        libyuv::SplitUVPlane(p.chromaPlane, chromaStride, u, c_.W / 2, v, c_.W / 2, c_.W / 2, c_.H / 2);
        libyuv::ScalePlane(u, c_.W / 2, c_.W / 2, c_.H / 2, su, c_.w / 2, c_.w / 2, c_.h / 2,
                           libyuv::kFilterNone);
        libyuv::ScalePlane(v, c_.W / 2, c_.W / 2, c_.H / 2, sv, c_.w / 2, c_.w / 2, c_.h / 2,
                           libyuv::kFilterNone);
    }
    const std::int64_t converted = threadCpuNs() - cpu0;

    char stamp[32];
    const int n = std::snprintf(stamp, sizeof stamp, "%.3f", mediaMs());
    header_.replace(stamp_, static_cast<std::size_t>(n), stamp, static_cast<std::size_t>(n));
    iovec parts[2] = {{header_.data(), header_.size()}, {scaled_.data(), scaled_.size()}};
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
