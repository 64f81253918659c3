#include "RURedOvarazEda/Broadcast/KYScreen/KYPointSampler.h"

#include <gtest/gtest.h>
#include <libyuv/scale.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Broadcast/KYScreen/PointKernelCases.h"
#include "Support/GuardedBytes.h"

namespace ky {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Room after each output row, which the sampler must leave as it found it.
constexpr std::size_t kTail = 64;
constexpr std::uint8_t kUntouched = 0xEE;

// A source row of `bytes` ending at a guard page, so that a read past it faults; neighbours differ and
// no byte is kUntouched.
class SourceRow {
public:
    explicit SourceRow(std::size_t bytes) : bytes_(bytes), size_(bytes) {
        for (std::size_t i = 0; i < bytes; ++i) bytes_.data()[i] = static_cast<std::uint8_t>(i * 29 % 251);
    }
    const std::uint8_t* data() const { return bytes_.data(); }
    Bytes copy() const { return Bytes(bytes_.data(), bytes_.data() + size_); }

private:
    test::GuardedBytes bytes_;
    std::size_t size_;
};

// What libyuv's point sampler makes of one row of `source` to `width` samples.
Bytes libyuvRow(const Bytes& source, int width) {
    Bytes out(static_cast<std::size_t>(width));
    const int sourceWidth = static_cast<int>(source.size());
    libyuv::ScalePlane(source.data(), sourceWidth, sourceWidth, 1, out.data(), width, width, 1,
                       libyuv::kFilterNone);
    return out;
}

// The output row followed by its tail, which must hold kUntouched still.
Bytes outputRow(int width) {
    return Bytes(static_cast<std::size_t>(width) + kTail, kUntouched);
}

// The row's first `width` bytes against `expected`, its tail against kUntouched.
void expectRow(const Bytes& row, const Bytes& expected, const char* what) {
    const Bytes samples(row.begin(), row.begin() + static_cast<std::ptrdiff_t>(expected.size()));
    EXPECT_EQ(samples, expected) << what;
    const Bytes tail(row.begin() + static_cast<std::ptrdiff_t>(expected.size()), row.end());
    EXPECT_EQ(tail, Bytes(kTail, kUntouched)) << what << ": written past the row";
}

class PointSamplerTest : public ::testing::Test, public test::ForcedPointKernel {
protected:
    void SetUp() override { forceKernel(); }
    void TearDown() override { unforceKernel(); }
};

INSTANTIATE_TEST_SUITE_P(Kernels, PointSamplerTest, test::kEveryPointKernel, test::kernelTestName);

// Source widths from 1 to past two registers, and screen widths, each to outputs from 1 to past two
// AVX2 blocks and the common targets: every window size the shuffles choose, rows of exactly one
// register, outputs of exactly one block and a last block overlapping the one before.
std::vector<int> sourceWidths() {
    std::vector<int> widths;
    for (int w = 1; w <= 70; ++w) widths.push_back(w);
    for (int w : {127, 128, 585, 960, 1170, 1920}) widths.push_back(w);
    return widths;
}

std::vector<int> outputWidths() {
    std::vector<int> widths;
    for (int w = 1; w <= 80; ++w) widths.push_back(w);
    for (int w : {96, 127, 360, 640, 720, 1280, 2000}) widths.push_back(w);
    return widths;
}

TEST_P(PointSamplerTest, LumaRowsAreLibyuvsPointSampling) {
    for (int sourceWidth : sourceWidths()) {
        const SourceRow source(static_cast<std::size_t>(sourceWidth));
        const Bytes plain = source.copy();
        for (int width : outputWidths()) {
            SCOPED_TRACE(std::to_string(sourceWidth) + " to " + std::to_string(width));
            Bytes row = outputRow(width);
            PointSampler(sourceWidth, width, 1).sampleLuma(source.data(), row.data());
            expectRow(row, libyuvRow(plain, width), "luma");
            if (HasFailure()) return;
        }
    }
}

// The pairs' halves as NV12ToI420 splits them and I420Scale then samples each plane.
TEST_P(PointSamplerTest, ChromaRowsAreEachHalfOfThePairsPointSampled) {
    for (int sourceWidth : sourceWidths()) {
        const SourceRow source(2 * static_cast<std::size_t>(sourceWidth));
        const Bytes pairs = source.copy();
        Bytes u, v;
        for (std::size_t i = 0; i < pairs.size(); i += 2) {
            u.push_back(pairs[i]);
            v.push_back(pairs[i + 1]);
        }
        for (int width : outputWidths()) {
            SCOPED_TRACE(std::to_string(sourceWidth) + " pairs to " + std::to_string(width));
            Bytes uRow = outputRow(width), vRow = outputRow(width);
            PointSampler(sourceWidth, width, 2).sampleChroma(source.data(), uRow.data(), vRow.data());
            expectRow(uRow, libyuvRow(u, width), "U");
            expectRow(vRow, libyuvRow(v, width), "V");
            if (HasFailure()) return;
        }
    }
}

}  // namespace
}  // namespace ky
