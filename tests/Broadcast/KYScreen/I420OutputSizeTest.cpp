/*
 * Feeds extreme targets and source sizes to I420OutputSize, which must answer with even sides of
 * at most 32768 or with no size. One table drives it, each row naming the oddity it covers.
 */
#include "RURedOvarazEda/Broadcast/KYScreen/KYI420OutputSize.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace ky {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// The size rules themselves are exercised through the conversion; these are the inputs no screen sends.
TEST(I420OutputSizeTest, OutlandishTargetsAndSourcesGiveABoundedSizeOrNone) {
    // `W` and `H` are the source size. An `expected` of {} stands for no size.
    struct Row {
        const char* name;
        int W, H;
        Size target;
        I420Size expected;
    };
    // With one side given, the other follows the source's shape and ends up even: 1170 * 1000 /
    // 2532 is 462.1, giving 462, and 1170 * 540 / 2532 is 249.5, giving 250. The longer target
    // side goes to the longer source side, so {32768.9, 10} on a portrait source becomes 10 by
    // 32768.
    const Row rows[] = {
        {"NaN is not given", 1170, 2532, {kNaN, kNaN}, {1170, 2532}},
        {"NaN width, height given", 1170, 2532, {kNaN, 1000}, {462, 1000}},
        {"minus infinity is not given", 1170, 2532, {-kInfinity, 540}, {250, 540}},
        {"infinite on both sides fits", 1170, 2532, {kInfinity, kInfinity}, {1170, 2532}},
        {"infinite width alone is capped by the source", 1170, 2532, {kInfinity, 0}, {1170, 2532}},
        {"an infinite long side laid along the source", 1170, 2532, {kInfinity, 720}, {}},
        {"a long side far beyond the limit", 1920, 1080, {1e300, 10}, {}},
        {"a long side just under the limit", 1170, 2532, {32768.9, 10}, {10, 32768}},
        {"odd, rounded up to the limit", 1170, 2532, {32767.5, 11}, {12, 32768}},
        {"a long side over the limit", 1170, 2532, {32769, 10}, {}},
        {"the smallest source", 1, 1, {0, 0}, {2, 2}},
        {"the largest source", 32768, 32768, {0, 0}, {32768, 32768}},
        {"a source side over the limit", 32769, 2, {0, 0}, {}},
        {"a zero source side", 0, 2532, {720, 1280}, {}},
        {"a negative source side", 1170, -2532, {720, 1280}, {}},
        {"the most negative source side", std::numeric_limits<int>::min(), 2, {1, 0}, {}},
        {"a subnormal target", 1170, 2532, {5e-324, 5e-324}, {0, 0}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const I420Size size = I420OutputSize(r.W, r.H, r.target);
        EXPECT_EQ(size.width, r.expected.width);
        EXPECT_EQ(size.height, r.expected.height);
    }
}

}  // namespace
}  // namespace ky
