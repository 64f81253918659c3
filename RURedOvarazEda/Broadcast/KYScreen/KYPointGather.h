#pragma once
// The row kernels of point sampling: one source row's columns gathered as a PointColumns places them,
// by plain loads or by byte shuffles of its windows, a row function made for each count of windows a
// register. Stateless; any thread.

#include <cstdint>

#include "RURedOvarazEda/Broadcast/KYScreen/KYPointColumns.h"

#if defined(__x86_64__) || defined(__i386__)
#define KY_POINT_GATHER_X86 1
#endif

namespace ky {

/// `first` receives the row's width() samples (luma) or its U bytes, `second` its V bytes (chroma pairs;
/// unused for luma). The source row holds at least sourceWidth() samples.
using PointGatherRow = void (*)(const PointColumns& columns, const std::uint8_t* row, std::uint8_t* first,
                                std::uint8_t* second);

/// Any columns.
void gatherPointsScalar(const PointColumns& columns, const std::uint8_t* row, std::uint8_t* first,
                        std::uint8_t* second);

/// The row function `Rows<Windows, SampleBytes>::gather` of a shuffle kernel that fits `columns`; the
/// kernel has one for each count of windows a register (a power of two up to 16) and sample size, in a
/// class named apart from every other kernel's, so that no two kernels' instances share a symbol.
template <template <int, int> class Rows>
PointGatherRow rowsFor(const PointColumns& columns) {
    const bool luma = columns.sampleBytes() == 1;
    switch (columns.windows()) {
        case 1:
            return luma ? Rows<1, 1>::gather : Rows<1, 2>::gather;
        case 2:
            return luma ? Rows<2, 1>::gather : Rows<2, 2>::gather;
        case 4:
            return luma ? Rows<4, 1>::gather : Rows<4, 2>::gather;
        case 8:
            return luma ? Rows<8, 1>::gather : Rows<8, 2>::gather;
    }
    return Rows<16, 1>::gather;  // luma alone has 16 samples a register
}

#if KY_POINT_GATHER_X86
/// The SSSE3 row function for `columns`: 1 lane, with shuffles (blocks() > 0); a CPU with SSSE3.
PointGatherRow ssse3GatherFor(const PointColumns& columns);
/// The AVX2 row function for `columns`: 2 lanes, with shuffles (blocks() > 0); a CPU with AVX2.
PointGatherRow avx2GatherFor(const PointColumns& columns);
#endif

}  // namespace ky
