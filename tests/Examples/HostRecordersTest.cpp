// ky-host's video recorder in-process: its latency figures against exact percentiles, and its memory
// under a flood of messages without pixels.

#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <random>

#include "LatencyHistogram.h"
#include "RURedOvarazEda/Link/KYScreenShareKeys.h"
#include "VideoRecorder.h"

namespace {

using ky::demo::LatencyHistogram;
using ky::demo::VideoRecorder;

double exactPercentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    const auto rank = static_cast<std::size_t>(std::ceil(p / 100 * static_cast<double>(values.size())));
    return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

TEST(LatencyHistogram, PercentilesWithinOnePercentOfTheExactOnes) {
    struct Case {
        const char* name;
        std::function<double(std::mt19937&)> draw;
    };
    const std::vector<Case> cases = {
        {"loopback latencies", [](std::mt19937& g) { return std::lognormal_distribution<>(-0.5, 0.6)(g); }},
        {"seconds of backlog", [](std::mt19937& g) { return std::uniform_real_distribution<>(5, 9000)(g); }},
        {"clock skew, some negative", [](std::mt19937& g) { return std::normal_distribution<>(0.2, 1)(g); }},
    };
    for (const auto& c : cases) {
        std::mt19937 random(7);
        LatencyHistogram histogram;
        std::vector<double> values;
        for (int i = 0; i < 20000; ++i) {
            values.push_back(c.draw(random));
            histogram.add(values.back());
        }
        histogram.add(std::nan(""));  // left out
        EXPECT_EQ(histogram.count(), values.size()) << c.name;
        for (double p : {0.0, 50.0, 95.0, 99.0, 100.0}) {
            const double exact = exactPercentile(values, p), got = histogram.percentile(p);
            if (p == 0 || p == 100)
                EXPECT_EQ(got, exact) << c.name << " p" << p;
            else if (exact <= 0.01)  // the first bin's values read as its upper edge
                EXPECT_EQ(got, 0.01) << c.name << " p" << p;
            else
                EXPECT_NEAR(got, exact, exact * 0.0101) << c.name << " p" << p;
        }
        EXPECT_EQ(histogram.max(), *std::max_element(values.begin(), values.end())) << c.name;
    }
    EXPECT_EQ(LatencyHistogram().percentile(50), 0);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kHeapIsMeasured = false;  // the sanitizers' allocators do not report to mallinfo2
#else
constexpr bool kHeapIsMeasured = true;
#endif

TEST(VideoRecorder, AFloodOfEmptyMessagesKeepsItsMemory) {
    if (!kHeapIsMeasured) GTEST_SKIP() << "the heap in use is not measured under a sanitizer";
    const auto dir = std::filesystem::temp_directory_path() / ("ky-recorder-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    VideoRecorder recorder(dir.string(), 30);
    auto message = [](double timestamp) {
        ky::Value m;
        m.set(KYScreenShareVideoFrameTimestampKey, ky::Value(timestamp));
        m.set(KYScreenShareVideoFrameDataKey, ky::Value(ky::Data()));
        return m;
    };
    const ky::Value first = message(0);
    recorder.onFrame(first, 1);
    const std::size_t before = mallinfo2().uordblks;
    constexpr int kMessages = 1'000'000;
    for (int i = 0; i < kMessages; ++i) recorder.onFrame(first, 1 + i % 97);
    const std::size_t after = mallinfo2().uordblks;
    // A list of latencies would hold 8 MB by now.
    EXPECT_LT(after - std::min(after, before), 64u * 1024) << "the recorder grew with the messages";
    EXPECT_EQ(recorder.stats()["framesWithoutPixels"], kMessages + 1);
    // Latencies of 1 to 97 ms, evenly: the median is 49 ms.
    EXPECT_NEAR(recorder.stats()["latencyMs"]["p50"].get<double>(), 49, 49 * 0.0101);
    EXPECT_EQ(recorder.stats()["latencyMs"]["max"], 97);
    EXPECT_TRUE(recorder.close());
    std::filesystem::remove_all(dir);
}

}  // namespace
