/*
 * Sorts each latency into a bin by its logarithm and answers a percentile by summing the bins
 * upwards until the wanted rank is reached.
 */
#include "LatencyHistogram.h"

#include <algorithm>
#include <cmath>

namespace ky::demo {

std::size_t LatencyHistogram::binOf(double milliseconds) {
    if (milliseconds <= kFloorMs) return 0;
    // Rounding up picks the bin whose upper edge covers the value: 0.015 ms gives 40.7, so bin 41,
    // edge about 0.01504 ms.
    const double bin = std::ceil(std::log(milliseconds / kFloorMs) / std::log(kGrowth));
    return static_cast<std::size_t>(std::min(bin, static_cast<double>(kBins - 1)));
}

void LatencyHistogram::add(double milliseconds) {
    if (!std::isfinite(milliseconds)) return;
    ++bins_[binOf(milliseconds)];
    min_ = count_ ? std::min(min_, milliseconds) : milliseconds;
    max_ = count_ ? std::max(max_, milliseconds) : milliseconds;
    ++count_;
}

double LatencyHistogram::percentile(double p) const {
    if (count_ == 0) return 0;
    // The clamp lifts p = 0 from rank 0 to the first value.
    const auto rank = std::clamp<std::uint64_t>(
        static_cast<std::uint64_t>(std::ceil(p / 100 * static_cast<double>(count_))), 1, count_);
    if (rank == 1) return min_;
    if (rank == count_) return max_;
    std::uint64_t seen = 0;
    std::size_t bin = 0;
    while ((seen += bins_[bin]) < rank) ++bin;
    return std::clamp(kFloorMs * std::pow(kGrowth, static_cast<double>(bin)), min_, max_);
}

}  // namespace ky::demo
