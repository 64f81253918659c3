/*
 * Fills the source frames up front and builds a view of each, with both planes in one block, luma
 * first.
 */
#include "e2e/ColdFrames.h"

#include <algorithm>

namespace ky::e2e {

ColdFrames::ColdFrames(const Case& c) {
    const std::size_t lumaBytes = c.stride * static_cast<std::size_t>(c.H);
    const std::size_t chromaBytes = c.stride * static_cast<std::size_t>(c.H / 2);
    // A 1920x1080 frame with stride 1920 takes 3110400 bytes, so 22 are made.
    const std::size_t count = std::max<std::size_t>(16, (64u << 20) / (lumaBytes + chromaBytes) + 1);
    planes_.resize(count);
    for (std::size_t f = 0; f < count; ++f) {
        std::vector<std::uint8_t>& p = planes_[f];
        p.resize(lumaBytes + chromaBytes);
        for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>(i * 7 + f * 13);
        ky::PixelBuffer view;
        // The view points into planes_, whose buffers must stay in place as long as it is used.
        view.lumaPlane = p.data();
        view.lumaStride = c.stride;
        view.chromaPlane = p.data() + lumaBytes;
        view.chromaStride = c.stride;
        view.width = c.W;
        view.height = c.H;
        views_.push_back(view);
    }
}

}  // namespace ky::e2e
