#pragma once
// KYPointSampler: the column sampling of one plane of a scaled frame, a row at a time, by the kernel in
// use when it is made. Its column table is kept from frame to frame for the widths it was made for.
// Any thread; one sampler per conversion.

#include <cstdint>
#include <memory>

#include "RURedOvarazEda/Broadcast/KYScreen/KYPointColumns.h"
#include "RURedOvarazEda/Broadcast/KYScreen/KYPointGather.h"

namespace ky {

class PointSampler {
public:
    /// Rows of `sourceWidth` samples of `sampleBytes` each (1: luma, 2: interleaved chroma pairs) to rows
    /// of `width` samples, both at least 1.
    PointSampler(int sourceWidth, int width, int sampleBytes);

    /// One luma row: width bytes to `out` from a row of sourceWidth bytes.
    void sampleLuma(const std::uint8_t* row, std::uint8_t* out) const {
        gather_(*columns_, row, out, nullptr);
    }
    /// One chroma row: width U bytes to `u` and V bytes to `v` from a row of sourceWidth pairs.
    void sampleChroma(const std::uint8_t* row, std::uint8_t* u, std::uint8_t* v) const {
        gather_(*columns_, row, u, v);
    }

    /// Frees the kept column tables; samplers still alive keep theirs.
    static void releaseKeptTables();

private:
    std::shared_ptr<const PointColumns> columns_;
    PointGatherRow gather_;
};

}  // namespace ky
