#pragma once
// Pacer: wakes a loop at a fixed period on the monotonic clock (the media clock), on an absolute
// schedule so the rate never drifts. After a stall of more than a few periods it starts the schedule
// again from now instead of bursting, as a live source would. One thread.

#include <cstdint>

namespace ky::demo {

class Pacer {
public:
    /// The first tick is now; `periodSeconds` must be positive.
    explicit Pacer(double periodSeconds);

    /// Sleeps until the next tick (returns at once when it is already due).
    void wait();

    /// Nanoseconds of the monotonic clock.
    static std::int64_t nowNanoseconds();
    static void sleepUntil(std::int64_t nanoseconds);

private:
    double periodNs_;
    std::int64_t start_;
    std::uint64_t tick_ = 0;
};

}  // namespace ky::demo
