#pragma once
// ky::MediaClock: the system's monotonic media clock (CACurrentMediaTime). Any thread.

#include "RURedOvarazEda/KYExport.h"

namespace ky {

class KY_EXPORT MediaClock {
public:
    virtual ~MediaClock() = default;
    /// Seconds of a monotonic clock; only differences carry meaning.
    virtual double now() = 0;
};

}  // namespace ky
