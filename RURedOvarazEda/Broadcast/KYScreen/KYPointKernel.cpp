/*
 * Chooses the row kernel: the forced one if set, else the widest the CPU runs. forcePointKernel
 * stores only kernels that pointKernelRuns accepts, so activePointKernel returns the forced value
 * without checking it again.
 */
#include "RURedOvarazEda/Broadcast/KYScreen/KYPointKernel.h"

#include <atomic>

#include "RURedOvarazEda/Broadcast/KYScreen/KYPointGather.h"

namespace ky {

namespace {

// Lies outside the enum, whose values start at 0.
constexpr int kNotForced = -1;
std::atomic<int> forced{kNotForced};

PointKernel widestKernel() {
    // Tested widest first, since the first match wins; the static is initialised once even when
    // threads race here.
    static const PointKernel widest = pointKernelRuns(PointKernel::Avx2)    ? PointKernel::Avx2
                                      : pointKernelRuns(PointKernel::Ssse3) ? PointKernel::Ssse3
                                                                            : PointKernel::Scalar;
    return widest;
}

}  // namespace

const char* pointKernelName(PointKernel kernel) {
    switch (kernel) {
        case PointKernel::Scalar:
            return "Scalar";
        case PointKernel::Ssse3:
            return "Ssse3";
        case PointKernel::Avx2:
            return "Avx2";
    }
    return "Unknown";
}

bool pointKernelRuns(PointKernel kernel) {
#if KY_POINT_GATHER_X86
    // Fills in the CPU data the checks below read, which matters if a static initialiser gets here
    // first; repeating it is harmless.
    __builtin_cpu_init();
    switch (kernel) {
        case PointKernel::Scalar:
            return true;
        case PointKernel::Ssse3:
            return __builtin_cpu_supports("ssse3");
        case PointKernel::Avx2:
            return __builtin_cpu_supports("avx2");  // also asks whether the system saves the wide registers
    }
    return false;
#else
    return kernel == PointKernel::Scalar;
#endif
}

PointKernel activePointKernel() {
    // Relaxed suffices, as no other data is published through this value.
    const int kernel = forced.load(std::memory_order_relaxed);
    return kernel == kNotForced ? widestKernel() : static_cast<PointKernel>(kernel);
}

bool forcePointKernel(std::optional<PointKernel> kernel) {
    if (kernel && !pointKernelRuns(*kernel)) return false;
    forced.store(kernel ? static_cast<int>(*kernel) : kNotForced, std::memory_order_relaxed);
    return true;
}

}  // namespace ky
