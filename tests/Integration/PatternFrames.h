#pragma once
// The demo's test pattern as the integration peers use it: the broadcaster peer sends frame `index` with
// the bar where it stands in source frame `index` and the blocks of `index`; the host peer paints the
// same frame again to know every byte it should receive. One thread per object.

#include <cstdint>
#include <vector>

#include "RURedOvarazEda/Platform/KYSampleBuffer.h"
#include "common/FramePattern.h"

namespace ky::test {

class PatternFrames {
public:
    /// Rows padded to 64 bytes, as a screen's pixel buffers are.
    PatternFrames(int width, int height)
        : stride_((static_cast<std::size_t>(width) + 63) / 64 * 64),
          planes_(stride_ * static_cast<std::size_t>(height + (height + 1) / 2)),
          pattern_(planes_.data(), stride_, planes_.data() + stride_ * static_cast<std::size_t>(height),
                   stride_, width, height) {
        view_.lumaPlane = planes_.data();
        view_.lumaStride = stride_;
        view_.chromaPlane = planes_.data() + stride_ * static_cast<std::size_t>(height);
        view_.chromaStride = stride_;
        view_.width = width;
        view_.height = height;
    }

    /// Frame `index`; the view stays valid until the next call.
    const PixelBuffer& frame(std::uint32_t index) {
        pattern_.moveTo(index);
        pattern_.paintIndex(index);
        return view_;
    }

private:
    std::size_t stride_;
    std::vector<std::uint8_t> planes_;
    demo::FramePattern pattern_;
    PixelBuffer view_;
};

}  // namespace ky::test
