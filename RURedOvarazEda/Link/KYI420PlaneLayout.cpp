#include "RURedOvarazEda/Link/KYI420PlaneLayout.h"

namespace ky {

I420PlaneLayout I420PlaneLayout::of(int width, int height) {
    if (width < 1 || height < 1 || width > kI420MaxSide || height > kI420MaxSide) return {};
    // Sizes in size_t: the largest frame's w * h * 3 does not fit 32 bits.
    const auto w = static_cast<std::size_t>(width);
    const auto h = static_cast<std::size_t>(height);
    const std::size_t chromaWidth = (w + 1) / 2;
    const std::size_t chromaPlane = chromaWidth * ((h + 1) / 2);
    I420PlaneLayout layout;
    layout.yStride = width;
    layout.uvStride = static_cast<int>(chromaWidth);
    layout.uOffset = w * h;
    layout.vOffset = layout.uOffset + chromaPlane;
    layout.size = layout.vOffset + chromaPlane;
    return layout;
}

}  // namespace ky
