/*
 * Feeds latencies in seconds, each with a made-up clock time, into a LatencyWindow and checks the
 * summary it returns in milliseconds. Time is a plain argument to record and summary, so samples
 * age without waiting. A summary covers the second its time falls in and the kSeconds - 1 before
 * it. The last test reads from a second thread while the first records.
 */
#include "RURedOvarazEda/Host/KYLatencyWindow.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "Support/Eventually.h"

namespace ky::test {
namespace {

TEST(LatencyWindowTest, AnEmptyWindowSummarisesAsZero) {
    const LatencyWindow window;
    const LatencyWindow::Summary s = window.summary(100);
    EXPECT_EQ(s.samples, 0u);
    EXPECT_EQ(s.p50Ms, 0);
    EXPECT_EQ(s.maxMs, 0);
}

TEST(LatencyWindowTest, PercentilesAreWithinOneSixteenthAndTheMaximumIsExact) {
    LatencyWindow window;
    // 1..1000 ms, spread over the window's seconds.
    for (int ms = 1; ms <= 1000; ++ms) window.record(ms / 1e3, 100 + (ms % LatencyWindow::kSeconds) * 0.999);
    // The latest second that still counts second 100, which holds remainders 0 and 1, since 100 +
    // 0.999 has not reached 101. One second later the count would fall short of 1000.
    const LatencyWindow::Summary s = window.summary(100 + LatencyWindow::kSeconds - 1);
    EXPECT_EQ(s.samples, 1000u);
    EXPECT_NEAR(s.p50Ms, 500, 500.0 / 16);
    EXPECT_NEAR(s.p95Ms, 950, 950.0 / 16);
    EXPECT_NEAR(s.p99Ms, 990, 990.0 / 16);
    EXPECT_NEAR(s.maxMs, 1000, 1e-3);
    // The tolerance alone would let p99 reach 990 + 61.9, about 1052 ms, above the largest sample,
    // so the order is checked separately.
    EXPECT_LE(s.p99Ms, s.maxMs);
}

TEST(LatencyWindowTest, SmallLatenciesAreExactAndNegativeOnesCountAsZero) {
    LatencyWindow window;
    window.record(-0.5, 10);
    window.record(3e-6, 10);
    window.record(5e-6, 10);
    const LatencyWindow::Summary s = window.summary(10);
    EXPECT_EQ(s.samples, 3u);
    // The samples count as 0, 3 and 5 microseconds, so the middle one is 0.003 ms. Dropping the
    // negative one would leave two samples.
    EXPECT_DOUBLE_EQ(s.p50Ms, 0.003);
    EXPECT_DOUBLE_EQ(s.maxMs, 0.005);
}

TEST(LatencyWindowTest, SecondsThatLeftTheWindowAreForgottenAndTheirSlotsReused) {
    LatencyWindow window;
    window.record(0.200, 50.5);  // second 50
    window.record(0.010, 51.5);  // second 51
    EXPECT_EQ(window.summary(51.9).samples, 2u);
    EXPECT_EQ(window.summary(50 + LatencyWindow::kSeconds - 0.5).samples, 2u);
    const LatencyWindow::Summary later = window.summary(50 + LatencyWindow::kSeconds);
    EXPECT_EQ(later.samples, 1u) << "second 50 has left the window";
    EXPECT_NEAR(later.maxMs, 10, 1e-3);
    // Second 55 takes second 50's slot: only the new sample is in it.
    window.record(0.001, 55.2);
    const LatencyWindow::Summary reused = window.summary(55.5);
    EXPECT_EQ(reused.samples, 2u);
    // A slot reused without clearing its maximum would show second 50's 200 ms here.
    EXPECT_NEAR(reused.maxMs, 10, 1e-3);
    EXPECT_EQ(window.summary(49).samples, 0u) << "a window before every sample holds none";
}

TEST(LatencyWindowTest, LatenciesBeyondTheLastBucketKeepTheirMaximum) {
    LatencyWindow window;
    window.record(3600, 7);
    const LatencyWindow::Summary s = window.summary(7);
    EXPECT_EQ(s.samples, 1u);
    EXPECT_NEAR(s.maxMs, 3.6e6, 1);
    EXPECT_LE(s.p50Ms, s.maxMs);
    EXPECT_GT(s.p50Ms, 1e6);
}

TEST(LatencyWindowTest, ASummaryReadWhileOneThreadRecordsNeverSeesMoreThanWasRecorded) {
    LatencyWindow window;
    constexpr int kRecords = 20000;
    std::atomic<bool> done{false}, started{false};
    // Plain integers are enough: the reader alone writes them, and they are read after join.
    std::uint64_t tooMany = 0, reads = 0;
    std::thread reader([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        started = true;
        while (!done.load() && std::chrono::steady_clock::now() < deadline) {
            const LatencyWindow::Summary s = window.summary(1e3 + 1);
            if (s.samples > kRecords || s.maxMs > 10.0 + 1e-9) ++tooMany;
            ++reads;
        }
    });
    ASSERT_TRUE(eventually([&] { return started.load(); }));  // reading overlaps the frames
    // The second half moves on to second 1001, so the reader also meets the change of slot.
    // Latencies cycle through 1 to 10 ms, hence the reader's limit of 10.
    for (int i = 0; i < kRecords; ++i) window.record((i % 10 + 1) / 1e3, 1e3 + (i < kRecords / 2 ? 0 : 1));
    done = true;
    reader.join();
    EXPECT_GT(reads, 0u);
    EXPECT_EQ(tooMany, 0u);
    EXPECT_EQ(window.summary(1e3 + 1).samples, static_cast<std::uint64_t>(kRecords));
}

}  // namespace
}  // namespace ky::test
