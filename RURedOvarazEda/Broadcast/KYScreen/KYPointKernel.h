#pragma once
// Which row kernel point sampling takes: the widest the CPU runs (AVX2, SSSE3, else plain loads), asked of
// the CPU once; a test may force one to compare it with the others. Any thread.

#include <optional>

namespace ky {

enum class PointKernel { Scalar, Ssse3, Avx2 };

/// "Scalar", "Ssse3" or "Avx2".
const char* pointKernelName(PointKernel kernel);

/// Whether this CPU runs `kernel`'s instructions.
bool pointKernelRuns(PointKernel kernel);

/// The kernel samplers made from now on take.
PointKernel activePointKernel();

/// Makes later samplers take `kernel`, or, with nullopt, the CPU's widest again. False, and nothing
/// changed, for a kernel this CPU does not run.
bool forcePointKernel(std::optional<PointKernel> kernel);

}  // namespace ky
