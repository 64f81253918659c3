#pragma once
// The row kernels of point sampling: one source row's columns gathered as a PointColumns places them,
// by plain loads or by byte shuffles of its windows. Stateless; any thread.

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

#if KY_POINT_GATHER_X86
/// Columns of 1 lane with shuffles (blocks() > 0), on a CPU with SSSE3.
void gatherPointsSsse3(const PointColumns& columns, const std::uint8_t* row, std::uint8_t* first,
                       std::uint8_t* second);
/// Columns of 2 lanes with shuffles (blocks() > 0), on a CPU with AVX2.
void gatherPointsAvx2(const PointColumns& columns, const std::uint8_t* row, std::uint8_t* first,
                      std::uint8_t* second);
#endif

}  // namespace ky
