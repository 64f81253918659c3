/*
 * Admits lines until the interval's burst is spent; the held-back count survives a new interval,
 * so the next admitted line reports and clears it.
 */
#include "RURedOvarazEda/Host/KYLogThrottle.h"

namespace ky {

std::optional<std::uint64_t> LogThrottle::admit(double now) {
    if (!intervalStart_ || now - *intervalStart_ >= kInterval) {
        intervalStart_ = now;
        written_ = 0;
    }
    if (written_ == kBurst) {
        ++heldBack_;
        return std::nullopt;
    }
    ++written_;
    const std::uint64_t heldBack = heldBack_;
    heldBack_ = 0;
    return heldBack;
}

}  // namespace ky
