#pragma once
// ky::LatencyWindow: the distribution of latencies recorded over the last few seconds, as percentiles and
// a maximum. Fixed memory: one histogram per second of the window, reused as the window moves, so that
// recording never allocates. One thread records (the host's socket delegate queue); any thread may read
// a summary at any time. Every cell is a relaxed atomic: a summary read while a second's histogram is
// being reused may miss a few samples of it, never blocks the recorder.

#include <array>
#include <atomic>
#include <cstdint>

namespace ky {

class LatencyWindow {
public:
    /// The window: the current second of the clock and the ones before it, this many in all.
    static constexpr int kSeconds = 5;

    struct Summary {
        std::uint64_t samples = 0;  // latencies in the window
        // In milliseconds; 0 while the window holds no sample. A percentile is its histogram bucket's
        // midpoint (within 1/16 of the value recorded above 8 us), never above the maximum.
        double p50Ms = 0, p95Ms = 0, p99Ms = 0, maxMs = 0;
    };

    /// Records one latency of `seconds` (a negative one, from a clock step, as 0), observed at `now`
    /// (seconds of the media clock). Only ever from one thread at a time.
    void record(double seconds, double now);
    /// The latencies recorded in the window that ends at `now`. Any thread.
    Summary summary(double now) const;

private:
    // Microseconds: 0 to 7 exactly, then 8 buckets per power of two up to 2^30 us (about 18 minutes);
    // anything longer lands in the last bucket.
    static constexpr int kLinear = 8;
    static constexpr int kPerOctave = 8;
    static constexpr int kOctaves = 27;
    static constexpr int kBuckets = kLinear + kPerOctave * kOctaves;
    static int bucketOf(std::uint64_t micros);
    static double midpointMicros(int bucket);

    struct Second {
        std::atomic<std::int64_t> second{INT64_MIN};  // which second of the clock this histogram holds
        std::atomic<std::uint64_t> maxMicros{0};
        std::array<std::atomic<std::uint32_t>, kBuckets> counts{};
    };
    std::array<Second, kSeconds> seconds_;
};

}  // namespace ky
