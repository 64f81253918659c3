#pragma once
// A case's distinct NV12 source frames, at least 16 and 64 MiB together (more than the last-level cache
// holds), handed out in turn.

#include <cstdint>
#include <vector>

#include "RURedOvarazEda/Platform/KYSampleBuffer.h"
#include "e2e/Case.h"

namespace ky::e2e {

class ColdFrames {
public:
    explicit ColdFrames(const Case& c);
    const ky::PixelBuffer& next() { return views_[next_++ % views_.size()]; }
    std::size_t count() const { return views_.size(); }

private:
    std::vector<std::vector<std::uint8_t>> planes_;
    std::vector<ky::PixelBuffer> views_;
    std::size_t next_ = 0;
};

}  // namespace ky::e2e
