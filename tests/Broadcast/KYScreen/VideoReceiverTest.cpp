#include "RURedOvarazEda/Broadcast/KYScreen/KYSrceenVideoReceiver.h"

#include <gtest/gtest.h>
#include <libyuv/convert.h>
#include <libyuv/scale.h>
#include <sys/resource.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Broadcast/KYScreen/PointKernelCases.h"
#include "RURedOvarazEda/Broadcast/KYScreen/KYI420OutputSize.h"
#include "RURedOvarazEda/Link/KYI420PlaneLayout.h"
#include "RURedOvarazEda/Link/KYScreenShareKeys.h"
#include "Support/FakePlatform.h"
#include "Support/GuardedBytes.h"
#include "Support/ProcessUsage.h"

namespace ky {
namespace {

using Bytes = std::vector<std::uint8_t>;

using test::GuardedBytes;

int chromaWidth(int W) {
    return (W + 1) / 2;
}
int chromaHeight(int H) {
    return (H + 1) / 2;
}

// An NV12 frame with a pattern in which neighbouring samples differ, in planes of exactly the bytes the
// frame's view promises (the last row without its padding), each followed by a guard page. Padding bytes
// hold 0xEE, which the pattern avoids at the positions read.
class Nv12Frame {
public:
    Nv12Frame(int W, int H, std::size_t lumaPadding = 0, std::size_t chromaPadding = 0)
        : W_(W),
          H_(H),
          lumaStride_(W + lumaPadding),
          chromaStride_(2 * chromaWidth(W) + chromaPadding),
          luma_(lumaStride_ * (H - 1) + W),
          chroma_(chromaStride_ * (chromaHeight(H) - 1) + 2 * chromaWidth(W)) {
        fill();
    }
    void fill() const {
        std::memset(luma_.data(), 0xEE, lumaStride_ * (H_ - 1) + W_);
        std::memset(chroma_.data(), 0xEE, chromaStride_ * (chromaHeight(H_) - 1) + 2 * chromaWidth(W_));
        for (int y = 0; y < H_; ++y)
            for (int x = 0; x < W_; ++x)
                luma_.data()[y * lumaStride_ + x] = static_cast<std::uint8_t>(x * 7 + y * 13);
        for (int y = 0; y < chromaHeight(H_); ++y)
            for (int x = 0; x < chromaWidth(W_); ++x) {
                chroma_.data()[y * chromaStride_ + 2 * x] = static_cast<std::uint8_t>(x * 5 + y * 11 + 40);
                chroma_.data()[y * chromaStride_ + 2 * x + 1] =
                    static_cast<std::uint8_t>(x * 3 + y * 17 + 90);
            }
    }
    PixelBuffer view() const {
        PixelBuffer b;
        b.lumaPlane = luma_.data();
        b.lumaStride = lumaStride_;
        b.chromaPlane = chroma_.data();
        b.chromaStride = chromaStride_;
        b.width = W_;
        b.height = H_;
        return b;
    }
    // The frame as packed I420 planes of W x H and chroma ((W + 1) / 2) x ((H + 1) / 2), read sample by
    // sample.
    Bytes y() const {
        Bytes plane;
        for (int r = 0; r < H_; ++r)
            for (int c = 0; c < W_; ++c) plane.push_back(luma_.data()[r * lumaStride_ + c]);
        return plane;
    }
    Bytes chroma(int component) const {
        Bytes plane;
        for (int r = 0; r < chromaHeight(H_); ++r)
            for (int c = 0; c < chromaWidth(W_); ++c)
                plane.push_back(chroma_.data()[r * chromaStride_ + 2 * c + component]);
        return plane;
    }
    int width() const { return W_; }
    int height() const { return H_; }
    std::uint8_t* lumaBytes() const { return luma_.data(); }

private:
    int W_, H_;
    std::size_t lumaStride_, chromaStride_;
    GuardedBytes luma_, chroma_;
};

// Nearest-neighbour sampling as libyuv does it for kFilterNone: destination sample i takes source sample
// floor((i + 1/2) * S / D), the step S / D in 16.16 fixed point, starting half a step in.
int samplePosition(int i, int S, int D) {
    const auto step = static_cast<std::int64_t>((static_cast<std::int64_t>(S) << 16) / D);
    return static_cast<int>(std::min<std::int64_t>((step / 2 + i * step) >> 16, S - 1));
}

Bytes pointSampled(const Bytes& plane, int S_w, int S_h, int D_w, int D_h) {
    Bytes out;
    for (int r = 0; r < D_h; ++r)
        for (int c = 0; c < D_w; ++c)
            out.push_back(plane[samplePosition(r, S_h, D_h) * S_w + samplePosition(c, S_w, D_w)]);
    return out;
}

// The expected payload: the frame's planes, point-sampled when the size changes, packed Y, U, V.
Bytes expectedI420(const Nv12Frame& f, int w, int h) {
    const int W = f.width(), H = f.height();
    Bytes out = pointSampled(f.y(), W, H, w, h);
    for (int component : {0, 1}) {
        Bytes c = pointSampled(f.chroma(component), chromaWidth(W), chromaHeight(H), w / 2, h / 2);
        out.insert(out.end(), c.begin(), c.end());
    }
    return out;
}

// The oracle: the two libyuv calls the conversion stands for, NV12ToI420 into packed planes and, when the
// size changes, I420Scale without filtering into a packed frame of w x h.
Bytes twoCallsI420(const PixelBuffer& b, int w, int h) {
    const auto in = I420PlaneLayout::of(b.width, b.height);
    Bytes frame(in.size);
    libyuv::NV12ToI420(b.lumaPlane, static_cast<int>(b.lumaStride), b.chromaPlane,
                       static_cast<int>(b.chromaStride), frame.data(), in.yStride, frame.data() + in.uOffset,
                       in.uvStride, frame.data() + in.vOffset, in.uvStride, b.width, b.height);
    if (w == b.width && h == b.height) return frame;
    const auto o = I420PlaneLayout::of(w, h);
    Bytes scaled(o.size);
    libyuv::I420Scale(frame.data(), in.yStride, frame.data() + in.uOffset, in.uvStride,
                      frame.data() + in.vOffset, in.uvStride, b.width, b.height, scaled.data(), o.yStride,
                      scaled.data() + o.uOffset, o.uvStride, scaled.data() + o.vOffset, o.uvStride, w, h,
                      libyuv::kFilterNone);
    return scaled;
}

// Where the payload first differs from the expectation (its length when it is a prefix), or -1.
long firstDifference(const Data& data, const Bytes& expected) {
    const std::size_t n = std::min(data.size(), expected.size());
    for (std::size_t i = 0; i < n; ++i)
        if (data.bytes()[i] != expected[i]) return static_cast<long>(i);
    return data.size() == expected.size() ? -1 : static_cast<long>(n);
}

class VideoReceiverTest : public ::testing::Test {
protected:
    VideoReceiverTest() { platform->mediaClock = clock; }

    Value convert(const PixelBuffer& b, Size target, Data* data,
                  const std::optional<Value>& orientation = std::nullopt) {
        return KYSrceenVideoReceiver::createI420VideoFrameFromPixelBuffer(b, target, orientation, data);
    }

    std::shared_ptr<test::ManualClock> clock = std::make_shared<test::ManualClock>();
    ScopedPlatform platform;
};

struct SizeCase {
    int W, H;
    Size target;
    int w, h;
};

void expectSize(const Value& info, const Data& data, int w, int h) {
    EXPECT_EQ(info[KYScreenShareVideoFrameWidthKey].integerValue(), w);
    EXPECT_EQ(info[KYScreenShareVideoFrameHeightKey].integerValue(), h);
    EXPECT_EQ(data.size(), static_cast<std::size_t>(w) * h * 3 / 2);
}

TEST_F(VideoReceiverTest, WorkedExamplesForA1170x2532Source) {
    const SizeCase cases[] = {
        {1170, 2532, {0, 0}, 1170, 2532},     {1170, 2532, {720, 1280}, 720, 1280},
        {1170, 2532, {1280, 720}, 720, 1280}, {1170, 2532, {2000, 3000}, 1170, 2532},
        {1170, 2532, {540, 0}, 540, 1168},    {1170, 2532, {887, 0}, 888, 1920},
        {1170, 2532, {0, 1000}, 462, 1000},
    };
    const Nv12Frame frame(1170, 2532);
    for (const SizeCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.target.width) + " x " + std::to_string(c.target.height));
        Data data;
        Value info = convert(frame.view(), c.target, &data);
        expectSize(info, data, c.w, c.h);
        EXPECT_EQ(info.dictionaryValue().size(), 3u);
    }
}

TEST_F(VideoReceiverTest, OtherSourcesAndOneSideGiven) {
    const SizeCase cases[] = {
        // Landscape: the target's long side along the source's width, whatever the target's orientation.
        {2532, 1170, {720, 1280}, 1280, 720},
        {1920, 1080, {1280, 720}, 1280, 720},
        {1920, 1080, {4000, 1080}, 1920, 1080},  // fits on both sides: never enlarged
        {1920, 1080, {1000, 2000}, 2000, 1000},  // long side fits, short side does not: one side grows
        // Square: the target's larger value becomes the width.
        {1000, 1000, {720, 1280}, 1280, 720},
        {1000, 1000, {1280, 720}, 1280, 720},
        {1000, 1000, {999.9, 999.9}, 1000, 1000},  // 999 each, rounded up to even
        // Width given: min(tw, W), height from the aspect, both truncated, then odd sides rounded up.
        {1920, 1080, {1281, 0}, 1282, 720},    // 1281 / 1920 * 1080 = 720.56
        {1920, 1080, {5000, -1}, 1920, 1080},  // never above the source's width; negative is not given
        {1920, 1080, {1, 0}, 2, 0},            // 1 / 1920 * 1080 truncates to 0: no bytes
        {1920, 1080, {0.5, 0}, 0, 0},
        // Height given.
        {1920, 1080, {0, 721}, 1282, 722},  // 721 / 1080 * 1920 = 1281.8
        {1920, 1080, {-3, 2000}, 1920, 1080},
        {1170, 2532, {0, 1}, 0, 2},  // 1 / 2532 * 1170 truncates to 0
        // Both given, one of them truncating to 0.
        {1170, 2532, {0.5, 720}, 0, 720},
    };
    for (const SizeCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.W) + "x" + std::to_string(c.H) + " to " +
                     std::to_string(c.target.width) + " x " + std::to_string(c.target.height));
        const Nv12Frame frame(c.W, c.H);
        Data data;
        Value info = convert(frame.view(), c.target, &data);
        expectSize(info, data, c.w, c.h);
    }
}

struct PixelCase {
    const char* name;
    int W, H;
    std::size_t lumaPadding, chromaPadding;
    Size target;
    int w, h;
};

TEST_F(VideoReceiverTest, PixelsAreTheFrameInI420PointSampledWhenScaled) {
    const PixelCase cases[] = {
        {"unscaled", 64, 36, 0, 0, {0, 0}, 64, 36},
        {"unscaled, padded strides", 64, 36, 13, 27, {0, 0}, 64, 36},
        {"downscaled", 64, 36, 0, 0, {40, 22}, 40, 22},
        {"downscaled, padded strides", 64, 36, 5, 3, {40, 22}, 40, 22},
        {"halved", 64, 36, 0, 0, {32, 18}, 32, 18},
        {"stretched along, squeezed across", 30, 20, 0, 0, {50, 10}, 50, 10},
        {"screen to 720p", 1170, 2532, 0, 0, {720, 1280}, 720, 1280},
        {"screen to 2000 x 2000, padded", 1170, 2532, 14, 30, {2000, 2000}, 2000, 2000},
        {"screen unscaled, padded", 1170, 2532, 14, 30, {0, 0}, 1170, 2532},
    };
    for (const PixelCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Nv12Frame frame(c.W, c.H, c.lumaPadding, c.chromaPadding);
        Data data;
        convert(frame.view(), c.target, &data);
        ASSERT_EQ(data.size(), static_cast<std::size_t>(c.w) * c.h * 3 / 2);
        EXPECT_EQ(firstDifference(data, expectedI420(frame, c.w, c.h)), -1);
    }
}

struct OracleCase {
    std::string name;
    int W, H;
    std::size_t lumaPadding, chromaPadding;
    Size target;
};

// The conversion with each of the point sampler's kernels.
class VideoReceiverKernelTest : public VideoReceiverTest, public test::ForcedPointKernel {
protected:
    void SetUp() override { forceKernel(); }
    void TearDown() override { unforceKernel(); }
};

INSTANTIATE_TEST_SUITE_P(Kernels, VideoReceiverKernelTest, test::kEveryPointKernel, test::kernelTestName);

// Every byte as the two calls give it, over sizes that take each of libyuv's scaling paths (kept sides,
// exact 1/2, 1/4, 3/4 and 3/8, growing) and each of the sampler's (source rows of one register, outputs
// of one block, windows of 16 samples down to one) and random ones, odd sides and padded strides among
// them. The planes end at guard pages, so a read past the source's last row faults.
TEST_P(VideoReceiverKernelTest, EveryByteIsWhatNv12ToI420ThenI420ScaleGive) {
    std::vector<OracleCase> cases = {
        {"odd sides to 720p", 1171, 2533, 0, 0, {720, 1280}},
        {"odd sides rounded up", 1171, 2533, 7, 3, {0, 0}},
        {"small odd", 33, 17, 0, 0, {20, 10}},
        {"width kept", 1170, 2532, 0, 0, {1170, 1280}},
        {"height kept", 1280, 720, 0, 0, {1000, 720}},
        {"odd width kept", 1171, 2532, 5, 9, {1172, 1000}},
        {"exact half", 1280, 720, 0, 0, {640, 360}},
        {"exact half, padded", 1280, 720, 32, 64, {640, 360}},
        {"exact half across only", 1280, 720, 0, 0, {640, 400}},
        {"exact quarter", 1280, 720, 0, 0, {320, 180}},
        {"exact 3/4", 1280, 720, 0, 0, {960, 540}},
        {"exact 3/8", 1536, 1024, 0, 0, {576, 384}},
        {"3/8 across only", 1536, 1024, 0, 0, {576, 500}},
        {"3/4 along only", 1280, 720, 0, 0, {960, 700}},
        {"stretched along, squeezed across", 30, 20, 0, 0, {50, 10}},
        {"rows of one register", 16, 40, 0, 0, {32, 30}},
        {"rows of one register, grown 4 times", 16, 100, 0, 0, {64, 80}},
        {"chroma of one AVX2 block", 100, 60, 3, 0, {64, 20}},
        {"squeezed 13 times across", 1920, 200, 0, 0, {150, 100}},
        {"screen to 720p", 1170, 2532, 0, 0, {720, 1280}},
        {"1080p to 720p, padded", 1920, 1080, 64, 128, {1280, 720}},
        {"unscaled, padded", 1170, 2532, 14, 30, {0, 0}},
    };
    std::mt19937 random(20240613);
    auto uniform = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
    for (int i = 0; i < 150; ++i) {
        const int W = uniform(1, 300), H = uniform(1, 300);
        cases.push_back({"random " + std::to_string(i),
                         W,
                         H,
                         static_cast<std::size_t>(uniform(0, 40) & ~3),
                         static_cast<std::size_t>(uniform(0, 40) & ~1),
                         {static_cast<double>(uniform(1, 320)), static_cast<double>(uniform(1, 320))}});
    }
    int scaled = 0;
    for (const OracleCase& c : cases) {
        const I420Size out = I420OutputSize(c.W, c.H, c.target);
        if (out.width == 0 || out.height == 0) continue;
        SCOPED_TRACE(c.name + ": " + std::to_string(c.W) + "x" + std::to_string(c.H) + " to " +
                     std::to_string(out.width) + "x" + std::to_string(out.height));
        const Nv12Frame frame(c.W, c.H, c.lumaPadding, c.chromaPadding);
        Data data;
        Value info = convert(frame.view(), c.target, &data);
        expectSize(info, data, out.width, out.height);
        EXPECT_EQ(firstDifference(data, twoCallsI420(frame.view(), out.width, out.height)), -1);
        scaled += out.width != c.W || out.height != c.H;
    }
    EXPECT_GT(scaled, 100);  // the random sizes mostly scale
}

// Frames of one size reuse their output blocks once released: no fresh pages per frame after the first
// few. A count of minor faults on this thread, not a time; a fresh 720p block takes hundreds.
TEST_F(VideoReceiverTest, ASteadyStreamOfFramesTakesNoFreshPages) {
    // Under a sanitizer every allocation also touches the sanitizer's own shadow pages.
    if (!test::kResidentMemoryIsMeaningful) GTEST_SKIP() << "the allocator is the sanitizer's";
    const Nv12Frame frame(1170, 2532);
    auto faults = [] {
        rusage usage{};
        getrusage(RUSAGE_THREAD, &usage);
        return usage.ru_minflt;
    };
    for (Size target : {Size{720, 1280}, Size{0, 0}}) {
        SCOPED_TRACE(std::to_string(target.width) + " x " + std::to_string(target.height));
        std::vector<Data> inFlight(2);  // the last two frames still held, as a write queue would
        for (int warmUp = 0; warmUp < 4; ++warmUp) convert(frame.view(), target, &inFlight[warmUp % 2]);
        const long before = faults();
        for (int i = 0; i < 64; ++i) convert(frame.view(), target, &inFlight[i % 2]);
        EXPECT_LT(faults() - before, 16);
    }
}

TEST_F(VideoReceiverTest, ConversionsOnSeveralThreadsAtOnceEachGiveTheirOwnFrame) {
    // Scaled frames share one intermediate block while it is free; the others take blocks of their own.
    struct Job {
        int W, H, w, h;
    };
    const Job jobs[] = {{64, 36, 40, 22}, {120, 80, 60, 40}, {30, 20, 50, 10}, {200, 100, 64, 32}};
    std::vector<std::unique_ptr<Nv12Frame>> frames;
    for (const Job& j : jobs) frames.push_back(std::make_unique<Nv12Frame>(j.W, j.H, 3, 5));
    std::vector<long> differences(std::size(jobs), -2);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < std::size(jobs); ++t)
        threads.emplace_back([&, t] {
            const Job& j = jobs[t];
            const Bytes expected = expectedI420(*frames[t], j.w, j.h);
            long worst = -1;
            for (int round = 0; round < 50 && worst == -1; ++round) {
                Data data;
                convert(frames[t]->view(), {static_cast<double>(j.w), static_cast<double>(j.h)}, &data);
                worst = firstDifference(data, expected);
            }
            differences[t] = worst;
        });
    for (std::thread& t : threads) t.join();
    for (std::size_t t = 0; t < std::size(jobs); ++t) EXPECT_EQ(differences[t], -1) << "job " << t;
}

TEST_F(VideoReceiverTest, OddSourcesConvertWithinBoundsAndKeepEveryChromaSample) {
    // The planes end at guard pages, so libyuv's reading of ((W + 1) / 2) x ((H + 1) / 2) chroma pairs is
    // checked at the edge; the intermediate planes are the library's own, checked by the sanitizer builds.
    const PixelCase cases[] = {
        {"1171 x 2533 unscaled", 1171, 2533, 0, 0, {0, 0}, 1172, 2534},
        {"1171 x 2533 to 720p", 1171, 2533, 0, 0, {720, 1280}, 720, 1280},
        {"1171 x 2533 padded", 1171, 2533, 9, 1, {0, 1000}, 462, 1000},
        {"1 x 1", 1, 1, 0, 0, {0, 0}, 2, 2},
        {"3 x 5", 3, 5, 0, 0, {0, 0}, 4, 6},
    };
    for (const PixelCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Nv12Frame frame(c.W, c.H, c.lumaPadding, c.chromaPadding);
        Data data;
        Value info = convert(frame.view(), c.target, &data);
        expectSize(info, data, c.w, c.h);
        EXPECT_EQ(firstDifference(data, expectedI420(frame, c.w, c.h)), -1);
    }
}

TEST_F(VideoReceiverTest, InfoHasThreeEntriesOrFourWithTheOrientationUnchanged) {
    const Nv12Frame frame(64, 36);
    clock->seconds = 5301.234567;
    for (const std::optional<Value>& orientation :
         {std::optional<Value>(), std::optional<Value>(6), std::optional<Value>("left")}) {
        Data data;
        Value info = convert(frame.view(), {32, 18}, &data, orientation);
        const Value::Dictionary& entries = info.dictionaryValue();
        EXPECT_EQ(entries.size(), orientation ? 4u : 3u);
        EXPECT_EQ(info[KYScreenShareVideoFrameWidthKey], Value(32));
        EXPECT_EQ(info[KYScreenShareVideoFrameHeightKey], Value(18));
        EXPECT_EQ(info[KYScreenShareVideoFrameTimestampKey], Value(5301.234567 * 1000.0));
        const Value* stored = info.find(KYScreenShareVideoFrameOrientationKey);
        if (orientation) {
            ASSERT_NE(stored, nullptr);
            EXPECT_EQ(*stored, *orientation);
        } else {
            EXPECT_EQ(stored, nullptr);
        }
    }
}

TEST_F(VideoReceiverTest, PlanesAreReadUnderTheLockAndTheClockAfterTheConversion) {
    const Nv12Frame frame(64, 36);
    const Bytes expected = expectedI420(frame, 40, 22);
    PixelBuffer b = frame.view();
    int locks = 0, unlocks = 0;
    // The planes hold the frame only while locked; the clock moves on when the lock ends.
    b.lockBaseAddress = [&] {
        ++locks;
        frame.fill();
    };
    b.unlockBaseAddress = [&] {
        ++unlocks;
        std::memset(frame.lumaBytes(), 0, 64);
        clock->seconds = clock->seconds + 0.0125;
    };
    std::memset(frame.lumaBytes(), 0, 64);
    clock->seconds = 100.0;
    Data data;
    Value first = convert(b, {40, 22}, &data);
    EXPECT_EQ(locks, 1);
    EXPECT_EQ(unlocks, 1);
    EXPECT_EQ(firstDifference(data, expected), -1);
    EXPECT_DOUBLE_EQ(first[KYScreenShareVideoFrameTimestampKey].doubleValue(), 100.0125 * 1000.0);
    Value second = convert(b, {40, 22}, &data);
    EXPECT_NEAR(second[KYScreenShareVideoFrameTimestampKey].doubleValue() -
                    first[KYScreenShareVideoFrameTimestampKey].doubleValue(),
                12.5, 1e-6);
}

TEST_F(VideoReceiverTest, AGivenDestinationIsAskedOnceUnderTheLockAndGetsTheSameBytes) {
    const Nv12Frame frame(64, 36);
    const Bytes expected = expectedI420(frame, 40, 22);
    PixelBuffer b = frame.view();
    bool locked = false;
    b.lockBaseAddress = [&] { locked = true; };
    b.unlockBaseAddress = [&] { locked = false; };
    // A guard byte behind the block: the conversion writes the frame and nothing past it.
    std::vector<std::uint8_t> block(expected.size() + 1, 0xA5);
    int asked = 0;
    const Value info = KYSrceenVideoReceiver::writeI420VideoFrameFromPixelBuffer(
        b, {40, 22}, std::nullopt, [&](int width, int height, std::size_t bytes) {
            ++asked;
            EXPECT_TRUE(locked);
            EXPECT_EQ(width, 40);
            EXPECT_EQ(height, 22);
            EXPECT_EQ(bytes, expected.size());
            return block.data();
        });
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(info[KYScreenShareVideoFrameWidthKey].integerValue(), 40);
    EXPECT_EQ(std::memcmp(block.data(), expected.data(), expected.size()), 0);
    EXPECT_EQ(block.back(), 0xA5);

    // No block: the frame is 0 x 0, as a failed conversion is.
    const Value none = KYSrceenVideoReceiver::writeI420VideoFrameFromPixelBuffer(
        b, {40, 22}, std::nullopt, [](int, int, std::size_t) { return static_cast<std::uint8_t*>(nullptr); });
    EXPECT_EQ(none[KYScreenShareVideoFrameWidthKey].integerValue(), 0);
    EXPECT_EQ(none[KYScreenShareVideoFrameHeightKey].integerValue(), 0);
    EXPECT_FALSE(locked);
}

TEST_F(VideoReceiverTest, AbsurdFramesGiveAnEmptyFrameAndKeepTheLockBalanced) {
    const Nv12Frame frame(64, 36);
    const PixelBuffer good = frame.view();
    struct Absurd {
        const char* name;
        void (*spoil)(PixelBuffer&);
    };
    const Absurd cases[] = {
        {"no luma plane", [](PixelBuffer& b) { b.lumaPlane = nullptr; }},
        {"no chroma plane", [](PixelBuffer& b) { b.chromaPlane = nullptr; }},
        {"zero width", [](PixelBuffer& b) { b.width = 0; }},
        {"negative width", [](PixelBuffer& b) { b.width = -64; }},
        {"negative height", [](PixelBuffer& b) { b.height = -36; }},
        {"width over libyuv's limit", [](PixelBuffer& b) { b.width = 32769; }},
        {"height over libyuv's limit", [](PixelBuffer& b) { b.height = 1 << 30; }},
        {"luma stride below the width", [](PixelBuffer& b) { b.lumaStride = 63; }},
        {"chroma stride below the chroma row", [](PixelBuffer& b) { b.chromaStride = 63; }},
        {"stride over int", [](PixelBuffer& b) { b.lumaStride = std::size_t{1} << 40; }},
    };
    for (const Absurd& c : cases) {
        SCOPED_TRACE(c.name);
        PixelBuffer b = good;
        c.spoil(b);
        int locks = 0, unlocks = 0;
        b.lockBaseAddress = [&] { ++locks; };
        b.unlockBaseAddress = [&] { ++unlocks; };
        Data data = Data::copy("stale", 5);
        Value info = convert(b, {720, 1280}, &data, Value(1));
        expectSize(info, data, 0, 0);
        EXPECT_EQ(info.dictionaryValue().size(), 4u);
        EXPECT_EQ(locks, 1);
        EXPECT_EQ(unlocks, 1);
    }
}

}  // namespace
}  // namespace ky
