#pragma once
// The point sampler's kernels as a test's parameter: each forced in turn for the test's span, one the
// CPU lacks skipped, named in the test's name.

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

#include "RURedOvarazEda/Broadcast/KYScreen/KYPointKernel.h"

namespace ky::test {

// Forces the kernel in SetUp and gives back the CPU's choice in TearDown.
class ForcedPointKernel : public ::testing::WithParamInterface<PointKernel> {
protected:
    void forceKernel() {
        if (!forcePointKernel(GetParam())) GTEST_SKIP() << "this CPU does not run the kernel";
        ASSERT_EQ(activePointKernel(), GetParam());
    }
    static void unforceKernel() { forcePointKernel(std::nullopt); }
};

inline const auto kEveryPointKernel =
    ::testing::Values(PointKernel::Scalar, PointKernel::Ssse3, PointKernel::Avx2);

inline std::string kernelTestName(const ::testing::TestParamInfo<PointKernel>& info) {
    return pointKernelName(info.param);
}

}  // namespace ky::test

namespace ky {

inline void PrintTo(PointKernel kernel, std::ostream* os) {
    *os << pointKernelName(kernel);
}

}  // namespace ky
