/*
 * Thin wrappers that put clock readings in one unit each, nanoseconds or milliseconds, so callers
 * can subtract them.
 */
#include "e2e/Clocks.h"

#include "RURedOvarazEda/Platform/KYPlatform.h"

namespace ky::e2e {

std::int64_t nowNs(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::int64_t threadCpuNs() {
    return nowNs(CLOCK_THREAD_CPUTIME_ID);
}

double mediaMs() {
    return ky::Platform::current().clock().now() * 1000.0;
}

void sleepUntil(std::int64_t monotonicNs) {
    const timespec at{static_cast<time_t>(monotonicNs / 1000000000),
                      static_cast<long>(monotonicNs % 1000000000)};
    // An absolute time: a point already past returns at once, and time spent before the call does
    // not lengthen the wait.
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
}

}  // namespace ky::e2e
