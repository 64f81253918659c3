/*
 * Does the memory traffic of a conversion without its arithmetic: sampled luma and chroma rows go
 * through one scratch row, then the output is filled.
 */
#include "e2e/TouchFloor.h"

#include <cstring>

namespace ky::e2e {

TouchFloor::TouchFloor(const Case& c)
    : c_(c), row_(c.stride), output_(static_cast<std::size_t>(c.w) * c.h * 3 / 2) {}

const std::vector<std::uint8_t>& TouchFloor::touch(const ky::PixelBuffer& p) {
    const auto width = static_cast<std::size_t>(c_.W);
    copyRows(p.lumaPlane, p.lumaStride, width, c_.H, c_.h);
    copyRows(p.chromaPlane, p.chromaStride, 2 * ((width + 1) / 2), (c_.H + 1) / 2, c_.h / 2);
    // The fill value comes from the scratch row, so the output depends on the copies.
    std::memset(output_.data(), static_cast<int>(row_[0]), output_.size());
    return output_;
}

void TouchFloor::copyRows(const std::uint8_t* plane, std::size_t stride, std::size_t rowBytes, int rows,
                          int outputRows) {
    // 16.16 fixed point, sampled mid-step: 1080 rows to 720 gives 98304, so outputs 0, 1, 2 read
    // rows 0, 2, 3.
    const std::int64_t step = (std::int64_t{rows} << 16) / outputRows;
    for (int j = 0; j < outputRows; ++j)
        std::memcpy(row_.data(), plane + static_cast<std::size_t>((step / 2 + j * step) >> 16) * stride,
                    rowBytes);
}

}  // namespace ky::e2e
