/*
 * Checks how the message dictionaries that carry screen share frames are turned into typed video
 * and audio frames. A test builds a Value with the link's keys, passes it to one of
 * KYScreenShareHost's two conversion functions, which need no host object, and compares the fields
 * of the frame that comes back. The tables put odd kinds and sizes of number beside plain ones,
 * and SCOPED_TRACE names the row that failed.
 */
#include <gtest/gtest.h>

#include <limits>

#include "RURedOvarazEda/Host/KYScreenShareHost.h"
#include "RURedOvarazEda/Link/KYScreenShareKeys.h"

namespace ky {
namespace {

// A null orientation leaves the key out, so the Value() row below tests a missing entry.
Value videoMessage(Value orientation, Value timestamp = 0) {
    Value m;
    m.set(KYScreenShareVideoFrameWidthKey, 720);
    m.set(KYScreenShareVideoFrameHeightKey, 1280);
    m.set(KYScreenShareVideoFrameTimestampKey, std::move(timestamp));
    if (!orientation.isNull()) m.set(KYScreenShareVideoFrameOrientationKey, std::move(orientation));
    return m;
}

// Only 6 and 8 turn the picture here. A fraction is cut off first, so 8.9 counts as 8, while the
// string "6" is no number. 4294967302 is 2^32 + 6: cut to 32 bits it would pass for 6 and give
// 270, so the row expects 0.
TEST(FrameConversionTest, OrientationSetsTheRotation) {
    struct Case {
        Value orientation;
        std::uint64_t rotation;
    } cases[] = {
        {6, 270},   {8, 90},   {1, 0},   {3, 0},  {Value(), 0},
        {6.0, 270}, {8.9, 90}, {"6", 0}, {-6, 0}, {4294967302LL, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.orientation.description());
        EXPECT_EQ(KYScreenShareHost::ConvertToVideoFrame(videoMessage(c.orientation))->rotation, c.rotation);
    }
}

// One value goes into all three entries, as their ranges differ. 3000000000 is past the signed
// 32-bit maximum of 2147483647 and gives a side of 0, yet it fits the timestamp. 1.8e19 is still
// below 2^64 (about 1.845e19), 2e19 is not and reads as 0.
TEST(FrameConversionTest, VideoNumbersTruncateAndAnythingElseReadsAsZero) {
    struct Case {
        Value value;
        std::int64_t asSide;        // as width or height
        std::uint64_t asTimestamp;  // as the timestamp
    } cases[] = {
        {123456.789, 123456, 123456},
        {720, 720, 720},
        {"720", 0, 0},
        {Value(), 0, 0},
        {Value(Value::Dictionary{}), 0, 0},
        {-5, 0, 0},
        {-0.5, 0, 0},
        {3000000000LL, 0, 3000000000ULL},
        {1.8e19, 0, 18000000000000000000ULL},
        {2e19, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value.description());
        Value m;
        m.set(KYScreenShareVideoFrameWidthKey, c.value);
        m.set(KYScreenShareVideoFrameHeightKey, c.value);
        m.set(KYScreenShareVideoFrameTimestampKey, c.value);
        auto frame = KYScreenShareHost::ConvertToVideoFrame(m);
        EXPECT_EQ(frame->width, c.asSide);
        EXPECT_EQ(frame->height, c.asSide);
        EXPECT_EQ(frame->timeStamp, c.asTimestamp);
        EXPECT_EQ(frame->rotation, 0u);
        EXPECT_FALSE(frame->videoData);
    }
}

TEST(FrameConversionTest, VideoFrameSharesTheMessagesBytes) {
    Value m = videoMessage(Value(), 5301234.5);
    Data payload = Data::copy("YYYYUV", 6);
    m.set(KYScreenShareVideoFrameDataKey, payload);
    auto frame = KYScreenShareHost::ConvertToVideoFrame(m);
    ASSERT_TRUE(frame->videoData);
    // Identity, not equal content: the frame must hold the payload object itself, not a copy.
    EXPECT_TRUE(frame->videoData->isSameObject(payload));
    EXPECT_EQ(frame->width, 720);
    EXPECT_EQ(frame->height, 1280);
    EXPECT_EQ(frame->timeStamp, 5301234u);
    // The four are width, height, timestamp and data, since the null orientation was left out.
    EXPECT_EQ(m.dictionaryValue().size(), 4u) << "the message is only read";
}

// The expected count is bytes / (2 * channels), rounded down: 1920 / 4 = 480, 1923 / 2 = 961, 7 /
// 8 = 0. Channels of zero or less give 0 samples, though -2 itself is passed on.
TEST(FrameConversionTest, AudioSamplesPerChannelFollowTheByteCountAndChannels) {
    struct Case {
        std::size_t bytes;
        Value channels;  // null: no entry
        std::int32_t expectChannels;
        std::uint64_t samples;
    } cases[] = {
        {1920, 2, 2, 480}, {1920, 1, 1, 960},     {1921, 2, 2, 480}, {1923, 1, 1, 961},
        {7, 4, 4, 0},      {1920, Value(), 0, 0}, {1920, 0, 0, 0},   {1920, -2, -2, 0},
        {1920, "2", 0, 0}, {1920, 1e10, 0, 0},    {0, 2, 2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.bytes << " bytes, channels " << c.channels.description());
        Value m;
        m.set(KYScreenShareAudioSampleRateKey, 48000);
        if (!c.channels.isNull()) m.set(KYScreenShareAudioChannelsPerFrameKey, c.channels);
        Data payload = Data::copy(std::string(c.bytes, 'a'));
        m.set(KYScreenShareAudioDataKey, payload);
        auto frame = KYScreenShareHost::ConvertToAudioFrame(m);
        EXPECT_EQ(frame->channels, c.expectChannels);
        EXPECT_EQ(frame->samplesPerChannel, c.samples);
        EXPECT_EQ(frame->sampleRate, 48000);
        // Holds for the row of 0 bytes too: an empty payload is still a payload.
        ASSERT_TRUE(frame->audioData);
        EXPECT_TRUE(frame->audioData->isSameObject(payload));
    }
}

TEST(FrameConversionTest, MissingAudioEntriesReadAsZeroNotAsTheDefaults) {
    auto frame = KYScreenShareHost::ConvertToAudioFrame(Value(Value::Dictionary{}));
    EXPECT_EQ(frame->sampleRate, 0);
    EXPECT_EQ(frame->channels, 0);
    EXPECT_EQ(frame->samplesPerChannel, 0u);
    EXPECT_FALSE(frame->audioData);

    // Text, null and a number out of range read as 0, but true counts as 1.
    for (Value rate : {Value("48000"), Value(), Value(-1e12), Value(true)}) {
        Value m;
        m.set(KYScreenShareAudioSampleRateKey, rate);
        EXPECT_EQ(KYScreenShareHost::ConvertToAudioFrame(m)->sampleRate,
                  rate.kind() == Value::Kind::Bool ? 1 : 0);
    }
}

// The audio defaults of 44100 and 2 are what a conversion that skipped missing entries would leave
// behind, which is why the test above expects zeros.
TEST(FrameConversionTest, FramesStartWithTheirInitialValues) {
    KYScreenShareVideoFrame video;
    EXPECT_EQ(video.width, 0);
    EXPECT_EQ(video.height, 0);
    EXPECT_EQ(video.timeStamp, 0u);
    EXPECT_EQ(video.rotation, 0u);
    EXPECT_FALSE(video.videoData);
    KYScreenShareAudioFrame audio;
    EXPECT_EQ(audio.sampleRate, 44100);
    EXPECT_EQ(audio.channels, 2);
    EXPECT_EQ(audio.samplesPerChannel, 0u);
    EXPECT_FALSE(audio.audioData);
}

}  // namespace
}  // namespace ky
