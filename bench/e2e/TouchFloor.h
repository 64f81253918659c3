#pragma once
// The least a frame's conversion can cost in memory: each source row its point sampling reads copied
// once with memcpy (into one row's scratch) and the output written once (into a block kept from frame to
// frame, as the library keeps its output blocks). Unscaled, every row is read.

#include <cstdint>
#include <vector>

#include "RURedOvarazEda/Platform/KYSampleBuffer.h"
#include "e2e/Case.h"

namespace ky::e2e {

class TouchFloor {
public:
    explicit TouchFloor(const Case& c);

    /// Touches `p` as its conversion does; the output, valid until the next call.
    const std::vector<std::uint8_t>& touch(const ky::PixelBuffer& p);

private:
    // The source rows of a plane of `rows` scaled to `outputRows`, as kFilterNone picks them.
    void copyRows(const std::uint8_t* plane, std::size_t stride, std::size_t rowBytes, int rows,
                  int outputRows);

    Case c_;
    std::vector<std::uint8_t> row_, output_;
};

}  // namespace ky::e2e
