/*
 * Counts latencies into one histogram per clock second and turns them into percentiles on demand.
 * record picks a slot by the second modulo the window length, clears it if it holds another
 * second, then counts the sample; summary adds up the slots whose second lies in the window and
 * walks the sum. The slot's second number ties the two together: it is stored with release after
 * the clearing and loaded with acquire before the counts are read.
 */
#include "RURedOvarazEda/Host/KYLatencyWindow.h"

#include <bit>
#include <cmath>

namespace ky {

namespace {

constexpr auto relaxed = std::memory_order_relaxed;

std::int64_t secondOf(double now) {
    // Far outside any clock's range: such a reading holds no usable second.
    if (!(std::abs(now) < 9e15)) return 0;
    return static_cast<std::int64_t>(std::floor(now));
}

// The remainder takes the sign of the second: -1 with 5 slots gives -1, which is shifted to slot
// 4.
std::size_t slotOf(std::int64_t second, int slots) {
    const std::int64_t r = second % slots;
    return static_cast<std::size_t>(r < 0 ? r + slots : r);
}

}  // namespace

int LatencyWindow::bucketOf(std::uint64_t micros) {
    if (micros < kLinear) return static_cast<int>(micros);
    const int octave = std::bit_width(micros) - 4;  // 0 for 8..15 us
    if (octave >= kOctaves) return kBuckets - 1;
    // For 1000 us the octave is 6 and 1000 >> 6 is 15, so sub is 7 and the bucket 8 + 48 + 7 = 63.
    const auto sub = static_cast<int>((micros >> octave) - kPerOctave);  // 0..7 within the octave
    return kLinear + octave * kPerOctave + sub;
}

double LatencyWindow::midpointMicros(int bucket) {
    if (bucket < kLinear) return bucket;
    const int octave = (bucket - kLinear) / kPerOctave;
    const int sub = (bucket - kLinear) % kPerOctave;
    const double width = std::ldexp(1.0, octave);
    // Bucket 63 covers the whole numbers 960 to 1023, whose midpoint is 15 * 64 + 31.5 = 991.5.
    return (kPerOctave + sub) * width + (width - 1) / 2;
}

void LatencyWindow::record(double seconds, double now) {
    const std::int64_t second = secondOf(now);
    Second& slot = seconds_[slotOf(second, kSeconds)];
    if (slot.second.load(relaxed) != second) {
        // The slot last held a second that has left the window: it starts again empty.
        slot.second.store(INT64_MIN, relaxed);
        for (auto& count : slot.counts) count.store(0, relaxed);
        slot.maxMicros.store(0, relaxed);
        slot.second.store(second, std::memory_order_release);
    }
    const double us = seconds * 1e6;
    // Converting a double that does not fit is undefined, so values near 2^64 are capped first;
    // NaN fails the first comparison and counts as 0.
    const std::uint64_t micros = us > 0 ? (us < 1.8e19 ? static_cast<std::uint64_t>(us) : UINT64_MAX) : 0;
    slot.counts[static_cast<std::size_t>(bucketOf(micros))].fetch_add(1, relaxed);
    if (micros > slot.maxMicros.load(relaxed)) slot.maxMicros.store(micros, relaxed);  // one writer
}

LatencyWindow::Summary LatencyWindow::summary(double now) const {
    const std::int64_t newest = secondOf(now);
    std::array<std::uint64_t, kBuckets> counts{};
    std::uint64_t total = 0, maxMicros = 0;
    for (const Second& slot : seconds_) {
        const std::int64_t second = slot.second.load(std::memory_order_acquire);
        // With newest at 100, seconds 96 to 100 count. An unused slot's INT64_MIN falls below the
        // lower bound.
        if (second > newest || second <= newest - kSeconds) continue;
        for (std::size_t b = 0; b < counts.size(); ++b) {
            const std::uint32_t n = slot.counts[b].load(relaxed);
            counts[b] += n;
            total += n;
        }
        maxMicros = std::max(maxMicros, slot.maxMicros.load(relaxed));
    }
    Summary s;
    s.samples = total;
    if (total == 0) return s;
    s.maxMs = static_cast<double>(maxMicros) / 1e3;
    const auto percentile = [&](double p) {
        // The smallest latency that at least p of the samples do not exceed.
        const auto rank = static_cast<std::uint64_t>(std::ceil(p * static_cast<double>(total)));
        std::uint64_t seen = 0;
        for (int b = 0; b < kBuckets; ++b) {
            seen += counts[static_cast<std::size_t>(b)];
            // A midpoint can exceed the largest sample: a lone 960 us would read as 0.9915 ms
            // without the cap.
            if (seen >= rank) return std::min(midpointMicros(b) / 1e3, s.maxMs);
        }
        return s.maxMs;
    };
    s.p50Ms = percentile(0.50);
    s.p95Ms = percentile(0.95);
    s.p99Ms = percentile(0.99);
    return s;
}

}  // namespace ky
