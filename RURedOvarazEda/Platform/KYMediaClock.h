#pragma once
// ky::MediaClock: the system's monotonic media clock (CACurrentMediaTime). Any thread.

namespace ky {

class MediaClock {
public:
    virtual ~MediaClock() = default;
    /// Seconds of a monotonic clock; only differences carry meaning.
    virtual double now() = 0;
};

}  // namespace ky
