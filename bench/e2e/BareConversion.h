#pragma once
// The bare libyuv calls a frame's conversion stands against, into buffers allocated once and reused.

#include <cstdint>
#include <vector>

#include "RURedOvarazEda/Platform/KYSampleBuffer.h"
#include "e2e/Case.h"

namespace ky::e2e {

// The two ways of converting a scaled frame: the two libyuv calls NV12ToI420 and I420Scale, or the
// fewer-pass calls the library makes (the luma plane scaled straight from the source, the chroma plane
// split, then its two planes scaled), which give the same bytes. A frame kept at its size is
// NV12ToI420 alone either way.
enum class Conversion { TwoCalls, FewerPasses };

class BareConversion {
public:
    explicit BareConversion(const Case& c);
    std::size_t outputSize() const { return scaled() ? scaled_.size() : frame_.size(); }

    /// The I420 bytes of `p`, valid until the next call.
    const std::vector<std::uint8_t>& convert(const ky::PixelBuffer& p, Conversion conversion);

private:
    bool scaled() const { return c_.w != c_.W || c_.h != c_.H; }

    Case c_;
    std::vector<std::uint8_t> frame_, scaled_;
};

}  // namespace ky::e2e
