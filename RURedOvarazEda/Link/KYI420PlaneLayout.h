#pragma once
// Where the Y, U and V planes of one packed I420 frame lie in its buffer. Pure; any thread.

#include <cstddef>

#include "RURedOvarazEda/KYExport.h"

namespace ky {

/// The largest side of a video frame, sent or converted. libyuv's scaler refuses larger sources, and at
/// this bound a frame's byte count, w * h * 3 / 2, stays within 32 bits.
inline constexpr int kI420MaxSide = 32768;

/// Packed planes, nothing between rows or planes: Y of width x height at stride width, then U, then V,
/// each of ((width + 1) / 2) x ((height + 1) / 2) samples at stride (width + 1) / 2, the chroma libyuv
/// reads and writes for any size. For even sizes this is the payload layout of a video message: U at
/// w * h, V at w * h * 5 / 4, w * h * 3 / 2 bytes in all.
struct KY_EXPORT I420PlaneLayout {
    int yStride = 0;
    int uvStride = 0;
    std::size_t uOffset = 0;
    std::size_t vOffset = 0;
    std::size_t size = 0;

    /// `width` and `height` from 1 to kI420MaxSide; anything else gives the empty layout.
    static I420PlaneLayout of(int width, int height);
};

}  // namespace ky
