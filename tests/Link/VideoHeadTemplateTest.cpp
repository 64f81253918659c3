#include "RURedOvarazEda/Link/KYVideoHeadTemplate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "RURedOvarazEda/Link/KYFrameMessage.h"
#include "RURedOvarazEda/Link/KYScreenShareKeys.h"

namespace ky {
namespace {

Value frameInfo(std::int64_t width, std::int64_t height, Value timestamp, std::optional<Value> orientation) {
    Value info;
    info.set(KYScreenShareVideoFrameWidthKey, width);
    info.set(KYScreenShareVideoFrameHeightKey, height);
    info.set(KYScreenShareVideoFrameTimestampKey, std::move(timestamp));
    if (orientation) info.set(KYScreenShareVideoFrameOrientationKey, std::move(*orientation));
    return info;
}

// What the connection would send without the template.
std::string wholeHead(const Value& info, std::size_t size, const std::optional<std::string>& token) {
    Value header = makeVideoHeader(info, size);
    if (token) header.set(KYScreenShareTokenKey, *token);
    return std::string(buildFrameMessage(header, Data()).head.view());
}

// Frame after frame, with the shapes a broadcast meets (orientations of every kind, tokens that need
// escapes, a size or a side that changes, timestamps of any magnitude, not finite, or not a double), the
// template's head is the whole build's to the byte.
TEST(VideoHeadTemplateTest, EveryHeadIsTheWholeBuildsToTheByte) {
    std::mt19937_64 random(20261226);
    Value nested;
    nested.set("timestamp", 7);  // a key like the timestamp's, inside another entry
    nested.set("angle", 90.5);
    const std::vector<std::optional<Value>> orientations = {
        std::nullopt, Value(1), Value(8), Value("up"), Value("tab\there \"quoted\""), nested, Value(2.75)};
    const std::vector<std::optional<std::string>> tokens = {
        std::nullopt, std::string(32, 'a'), std::string("0123456789abcdef0123456789abcdef"),
        std::string("with \"quotes\" and \\ backslash"), std::string("\xc3\xa9t\xc3\xa9")};
    const std::vector<double> special = {0.0,
                                         -0.0,
                                         1.0,
                                         2.5,
                                         1e15,
                                         1e16,
                                         1e21,
                                         -123456.789,
                                         5e-324,
                                         std::numeric_limits<double>::max(),
                                         std::numeric_limits<double>::quiet_NaN(),
                                         std::numeric_limits<double>::infinity()};
    std::uniform_real_distribution<double> milliseconds(0, 1e10);
    std::uniform_int_distribution<int> pick(0, 99);
    for (const auto& token : tokens)
        for (const auto& orientation : orientations) {
            VideoHeadTemplate heads(token);
            std::int64_t width = 720, height = 1280;
            std::size_t size = 1382400;
            for (int frame = 0; frame < 200; ++frame) {
                const int p = pick(random);
                if (p < 3) width += 2;  // a new size now and then
                if (p == 3) size += 1;
                Value timestamp = milliseconds(random);
                if (p == 4) timestamp = special[static_cast<std::size_t>(frame) % special.size()];
                if (p == 5) timestamp = Value(static_cast<long long>(frame));  // not a double
                if (p == 6) timestamp = Value("soon");
                const Value info = frameInfo(width, height, timestamp, orientation);
                EXPECT_EQ(heads.head(info, size).view(), wholeHead(info, size, token))
                    << "frame " << frame << " timestamp " << timestamp.description();
            }
        }
}

TEST(VideoHeadTemplateTest, AnInfoWithEntriesOfItsOwnIsWrittenAsTheWholeBuildWrites) {
    VideoHeadTemplate heads(std::string("t0k3n"));
    Value info = frameInfo(4, 2, 12.5, Value(1));
    EXPECT_EQ(heads.head(info, 12).view(), wholeHead(info, 12, std::string("t0k3n")));
    // Its own "dataSize" wins over the size, and a later frame without it is a different line.
    info.set(KYScreenShareMediaFrameDataSizeKey, 99);
    EXPECT_EQ(heads.head(info, 12).view(), wholeHead(info, 12, std::string("t0k3n")));
    const Value plain = frameInfo(4, 2, 13.5, Value(1));
    EXPECT_EQ(heads.head(plain, 12).view(), wholeHead(plain, 12, std::string("t0k3n")));
    // An entry the last line did not have, sorting after every other.
    info = frameInfo(4, 2, 14.5, Value(1));
    info.set("zoom", 2);
    EXPECT_EQ(heads.head(info, 12).view(), wholeHead(info, 12, std::string("t0k3n")));
}

}  // namespace
}  // namespace ky
