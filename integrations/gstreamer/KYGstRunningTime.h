#pragma once
// The media clock's readings as an element's running time. The broadcaster stamps frames on
// CLOCK_MONOTONIC, the clock of GStreamer's default system clock; under another pipeline clock the offset
// between the two is read at the moment of the conversion.

#include <gst/gst.h>

#include <cstdint>

namespace ky::gst {

/// CLOCK_MONOTONIC now, in nanoseconds.
std::int64_t monotonicNs();

/// `monotonic` (nanoseconds of CLOCK_MONOTONIC) as `element`'s running time; GST_CLOCK_TIME_NONE without a
/// clock, or for a moment before the element's base time.
GstClockTime runningTimeOf(GstElement* element, std::int64_t monotonic);

}  // namespace ky::gst
