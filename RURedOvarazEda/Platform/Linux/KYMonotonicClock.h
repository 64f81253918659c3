#pragma once
// CACurrentMediaTime on Linux: CLOCK_MONOTONIC in seconds.

#include "RURedOvarazEda/Platform/KYMediaClock.h"

namespace ky {

class MonotonicClock final : public MediaClock {
public:
    double now() override;
};

}  // namespace ky
