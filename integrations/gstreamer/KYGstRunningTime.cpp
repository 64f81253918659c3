/*
 * Converts a monotonic stamp to running time by moving it onto the pipeline clock, then
 * subtracting the base time.
 */
#include "KYGstRunningTime.h"

#include <time.h>

namespace ky::gst {

std::int64_t monotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

namespace {

bool isMonotonicSystemClock(GstClock* clock) {
    if (!GST_IS_SYSTEM_CLOCK(clock)) return false;
    GstClockType type = GST_CLOCK_TYPE_REALTIME;
    g_object_get(clock, "clock-type", &type, nullptr);
    return type == GST_CLOCK_TYPE_MONOTONIC;
}

}  // namespace

GstClockTime runningTimeOf(GstElement* element, std::int64_t monotonic) {
    GstClock* clock = gst_element_get_clock(element);
    if (!clock) return GST_CLOCK_TIME_NONE;
    std::int64_t clockTime = monotonic;
    // With the pipeline clock at 5000 and CLOCK_MONOTONIC at 3000, a stamp of 2990 becomes 4990; a
    // base time of 4000 leaves 990.
    if (!isMonotonicSystemClock(clock))
        clockTime += static_cast<std::int64_t>(gst_clock_get_time(clock)) - monotonicNs();
    gst_object_unref(clock);
    const auto base = static_cast<std::int64_t>(gst_element_get_base_time(element));
    // Compared as signed values, since an unsigned difference would wrap to a huge time.
    return clockTime < base ? GST_CLOCK_TIME_NONE : static_cast<GstClockTime>(clockTime - base);
}

}  // namespace ky::gst
