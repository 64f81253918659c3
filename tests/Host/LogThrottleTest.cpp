// A burst of lines a second gets through; the rest are counted and reported with the next line let
// through.

#include <gtest/gtest.h>

#include "RURedOvarazEda/Host/KYLogThrottle.h"

namespace ky {
namespace {

TEST(LogThrottleTest, ABurstGetsThroughThenLinesAreHeldBackAndCountedUntilTheNextInterval) {
    LogThrottle throttle;
    for (std::uint32_t i = 0; i < LogThrottle::kBurst; ++i)
        EXPECT_EQ(throttle.admit(10.0 + i * 0.01), 0u) << "line " << i;
    for (int i = 0; i < 100; ++i) EXPECT_FALSE(throttle.admit(10.5).has_value());
    EXPECT_FALSE(throttle.admit(10.0 + LogThrottle::kInterval - 0.001).has_value());
    EXPECT_EQ(throttle.admit(10.0 + LogThrottle::kInterval), 101u) << "the held-back lines, once";
    EXPECT_EQ(throttle.admit(10.0 + LogThrottle::kInterval), 0u);
}

TEST(LogThrottleTest, LinesFarApartAllGetThrough) {
    LogThrottle throttle;
    for (int i = 0; i < 50; ++i) EXPECT_EQ(throttle.admit(i * 0.2), 0u) << "line " << i;
}

}  // namespace
}  // namespace ky
