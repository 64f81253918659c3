/*
 * Joins the seconds and nanoseconds of CLOCK_MONOTONIC into one double: 2 s and 500000000 ns give
 * 2.5.
 */
#include "RURedOvarazEda/Platform/Linux/KYMonotonicClock.h"

#include <time.h>

namespace ky {

double MonotonicClock::now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace ky
