#pragma once
// LatencyHistogram: the host's latencies in fixed memory, however many messages come: logarithmic bins
// 1 % wide from 0.01 ms up to about three hours, so a percentile is within 1 % of the exact one (the
// extremes are kept exactly). One thread at a time (the caller locks).

#include <array>
#include <cstdint>

namespace ky::demo {

class LatencyHistogram {
public:
    /// One latency in milliseconds; values that are not finite are left out.
    void add(double milliseconds);
    std::uint64_t count() const { return count_; }
    /// The nearest-rank percentile `p` (0...100): the upper edge of its bin, within [min, max] (a value
    /// in the first bin reads as 0.01 ms); the first and last ranks exactly; 0 when empty.
    double percentile(double p) const;
    double max() const { return count_ ? max_ : 0; }

private:
    static constexpr double kFloorMs = 0.01;    // this and less (negative too) share the first bin
    static constexpr double kGrowth = 1.01;     // each bin's upper edge over the one before
    static constexpr std::size_t kBins = 2100;  // the last one takes all above 0.01 ms x 1.01^2099 (3.4 h)

    static std::size_t binOf(double milliseconds);

    std::array<std::uint64_t, kBins> bins_{};
    std::uint64_t count_ = 0;
    double min_ = 0, max_ = 0;
};

}  // namespace ky::demo
