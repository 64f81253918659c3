#include "common/Pacer.h"

#include <time.h>

#include <cerrno>
#include <cmath>

namespace ky::demo {

namespace {
constexpr int kMaxLateTicks = 4;
}

Pacer::Pacer(double periodSeconds) : periodNs_(periodSeconds * 1e9), start_(nowNanoseconds()) {}

std::int64_t Pacer::nowNanoseconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void Pacer::sleepUntil(std::int64_t nanoseconds) {
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(nanoseconds / 1000000000);
    ts.tv_nsec = static_cast<long>(nanoseconds % 1000000000);
    // A signal does not cut the tick short: callers look at their stop flag at each tick, a few
    // milliseconds apart.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

void Pacer::wait() {
    ++tick_;
    const std::int64_t due = start_ + std::llround(static_cast<double>(tick_) * periodNs_);
    const std::int64_t now = nowNanoseconds();
    if (now - due > static_cast<std::int64_t>(kMaxLateTicks * periodNs_)) {
        start_ = now;
        tick_ = 0;
        return;
    }
    sleepUntil(due);
}

}  // namespace ky::demo
