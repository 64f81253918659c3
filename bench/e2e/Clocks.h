#pragma once
// The clocks the benchmark reads: any POSIX clock in nanoseconds, the calling thread's CPU time, and the
// media clock both processes read for the video timestamp; and a sleep to a point of the monotonic clock.

#include <time.h>

#include <cstdint>

namespace ky::e2e {

std::int64_t nowNs(clockid_t clock);
std::int64_t threadCpuNs();
/// The media clock (CLOCK_MONOTONIC), in milliseconds as the video timestamp.
double mediaMs();
void sleepUntil(std::int64_t monotonicNs);

}  // namespace ky::e2e
