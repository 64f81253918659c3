/*
 * Turns an NV12 frame into tightly packed I420 and, when the sizes differ, scales it without
 * filtering. The constructor sizes the buffers once; convert only computes plane addresses in them
 * and picks the calls. The result is frame_ at the source size, otherwise scaled_.
 */
#include "e2e/BareConversion.h"

#include <libyuv/convert.h>
#include <libyuv/scale.h>

namespace ky::e2e {

// Luma takes W * H bytes and the two chroma planes a quarter of that each, which assumes even
// sizes: 1280x720 needs 1382400 bytes.
BareConversion::BareConversion(const Case& c) : c_(c), frame_(static_cast<std::size_t>(c.W) * c.H * 3 / 2) {
    if (scaled()) scaled_.resize(static_cast<std::size_t>(c.w) * c.h * 3 / 2);
}

const std::vector<std::uint8_t>& BareConversion::convert(const ky::PixelBuffer& p, Conversion conversion) {
    std::uint8_t* const y = frame_.data();
    std::uint8_t* const u = y + c_.W * c_.H;
    std::uint8_t* const v = u + c_.W * c_.H / 4;
    const int lumaStride = static_cast<int>(p.lumaStride);
    const int chromaStride = static_cast<int>(p.chromaStride);
    if (!scaled() || conversion == Conversion::TwoCalls)
        libyuv::NV12ToI420(p.lumaPlane, lumaStride, p.chromaPlane, chromaStride, y, c_.W, u, c_.W / 2, v,
                           c_.W / 2, c_.W, c_.H);
    if (!scaled()) return frame_;
    std::uint8_t* const sy = scaled_.data();
    std::uint8_t* const su = sy + c_.w * c_.h;
    std::uint8_t* const sv = su + c_.w * c_.h / 4;
    if (conversion == Conversion::TwoCalls) {
        libyuv::I420Scale(y, c_.W, u, c_.W / 2, v, c_.W / 2, c_.W, c_.H, sy, c_.w, su, c_.w / 2, sv, c_.w / 2,
                          c_.w, c_.h, libyuv::kFilterNone);
    } else {
        libyuv::ScalePlane(p.lumaPlane, lumaStride, c_.W, c_.H, sy, c_.w, c_.w, c_.h, libyuv::kFilterNone);
        // The full-size chroma goes into frame_'s U and V planes as scratch space; its luma plane
        // stays unused on this route.
        libyuv::SplitUVPlane(p.chromaPlane, chromaStride, u, c_.W / 2, v, c_.W / 2, c_.W / 2, c_.H / 2);
        libyuv::ScalePlane(u, c_.W / 2, c_.W / 2, c_.H / 2, su, c_.w / 2, c_.w / 2, c_.h / 2,
                           libyuv::kFilterNone);
        libyuv::ScalePlane(v, c_.W / 2, c_.W / 2, c_.H / 2, sv, c_.w / 2, c_.w / 2, c_.h / 2,
                           libyuv::kFilterNone);
    }
    return scaled_;
}

}  // namespace ky::e2e
