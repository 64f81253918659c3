/*
 * Pins down the bytes that travel over the link between broadcaster and host. The message tests
 * make a header value from frame details and a payload size, join it with the payload, and compare
 * the result with text written out in full: one line of JSON with sorted keys, CR LF, then the raw
 * payload. Another test goes the other way and reads a header from JSON, and the last holds the
 * key and notification constants to their literal strings. The tests share no state, so each can
 * run alone.
 */
#include "RURedOvarazEda/Link/KYFrameMessage.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "RURedOvarazEda/Core/KYJson.h"
#include "RURedOvarazEda/Link/KYScreenShareKeys.h"
#include "RURedOvarazEda/Link/KYScreenShareNotifications.h"

namespace ky {
namespace {

TEST(FrameMessageTest, VideoMessageIsTheHeaderLineThenCrLfThenThePayloadUncopied) {
    Value info;
    info.set(KYScreenShareVideoFrameWidthKey, 2);
    info.set(KYScreenShareVideoFrameHeightKey, 2);
    info.set(KYScreenShareVideoFrameTimestampKey, 5301234.5);
    info.set(KYScreenShareVideoFrameOrientationKey, 1);
    // The length is passed explicitly so that exactly these four bytes are taken, and "dataSize"
    // must then be 4.
    Data payload = Data::copy("\r\n\x01\x02", 4);  // CR LF inside the payload is just bytes
    FrameMessage m = buildFrameMessage(makeVideoHeader(info, payload.size()), payload);
    // The message must hold the caller's own payload object; an equal copy would fail.
    EXPECT_TRUE(m.payload.isSameObject(payload));
    EXPECT_EQ(m.bytes(), std::string(R"({"dataSize":4,"dataType":"videoFrame","height":2,"orientation":1,)"
                                     R"("timestamp":5301234.5,"width":2})") +
                             "\r\n" + std::string("\r\n\x01\x02", 4));
    EXPECT_EQ(m.size(), m.bytes().size());
}

TEST(FrameMessageTest, VideoMessageWithoutOrientationHasNoOrientationEntry) {
    Value info;
    info.set(KYScreenShareVideoFrameWidthKey, 1280);
    info.set(KYScreenShareVideoFrameHeightKey, 720);
    info.set(KYScreenShareVideoFrameTimestampKey, 1.25);
    Value header = makeVideoHeader(info, 1382400);
    // Five entries: width, height and timestamp from the info, plus the "dataSize" and "dataType"
    // that makeVideoHeader adds.
    EXPECT_EQ(header.dictionaryValue().size(), 5u);
    EXPECT_EQ(header.find(KYScreenShareVideoFrameOrientationKey), nullptr);
    EXPECT_EQ(header[KYScreenShareMediaFrameDataSizeKey].integerValue(), 1382400);
}

TEST(FrameMessageTest, AudioBlockOf960StereoFramesAt48kHz) {
    // 960 frames * 2 channels * 2 bytes a sample = 3840 bytes.
    std::string pcm(3840, '\0');
    // The pattern wraps at 256, so byte 37 is 259 - 256 = 3, and it contains zero bytes, which
    // would cut the payload short if it were handled as a C string.
    for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<char>(i * 7);
    FrameMessage m = buildFrameMessage(makeAudioHeader(48000, pcm.size()), Data::copy(pcm));
    const std::string head =
        R"({"bitsPerChannel":2,"channelsPerFrame":2,"dataSize":3840,"dataType":"audioAppFrame","sampleRate":48000})"
        "\r\n";
    EXPECT_EQ(m.head.view(), head);
    EXPECT_EQ(m.bytes(), head + pcm);
}

TEST(FrameMessageTest, HeaderEntriesReadBackInAnyOrderAndDataSizeAsDigits) {
    auto parsed = parseJson(R"({"width":4,"dataSize":"1382400","dataType":"videoFrame"})");
    ASSERT_TRUE(parsed);
    // "dataSize" arrives here as a quoted string, and integerValue must still give the number.
    EXPECT_EQ((*parsed)[KYScreenShareMediaFrameDataSizeKey].integerValue(), 1382400);
    EXPECT_EQ((*parsed)[KYScreenShareFrameDataTypeKey].stringValue(), KYScreenShareVideoFrameKey);
}

// The expected strings are spelled out instead of taken from the constants, because a changed
// constant would otherwise go unnoticed on both sides of the comparison.
TEST(LinkConstantsTest, KeysAndNotificationNamesAreTheWireStrings) {
    EXPECT_STREQ(KYScreenShareVideoFrameDataKey, "data");
    EXPECT_STREQ(KYScreenShareAudioDataKey, "data");
    EXPECT_STREQ(KYScreenShareAudioBitsPerChannel, "bitsPerChannel");
    EXPECT_STREQ(KYScreenShareVideoFrameSerialNumberKey, "serialNumber");
    EXPECT_STREQ(KYScreenShareAudioFormatIDKey, "formatID");
    EXPECT_STREQ(KYScreenShareAudioBytesPerPacketKey, "bytesPerPacket");
    EXPECT_STREQ(KYScreenShareAudioFramesPerPacketKey, "framesPerPacket");
    EXPECT_STREQ(KYScreenShareAudioBytesPerFrameKey, "bytesPerFrame");

    const std::pair<const char*, const char*> names[] = {
        {KYRTCScreenShareBroadcastStartedNotification, "start"},
        {KYRTCScreenShareBroadcastFinishedNotification, "finish"},
        {KYRTCScreenShareBroadcastPausedNotification, "pause"},
        {KYRTCScreenShareBroadcastResumedNotification, "resume"},
        {KYRTCScreenShareHostRequestStopNotification, "host_request_stop"},
        {KYRTCScreenShareHostDidStartNotification, "host_did_start"},
    };
    // Each name is split around this part: what follows must be the expected word, and what
    // precedes is the prefix checked below.
    const std::string middle = ".rtc.kit.screenshare.notification.";
    std::string prefix;
    for (auto [name, word] : names) {
        std::string s = name;
        auto at = s.find(middle);
        ASSERT_NE(at, std::string::npos) << s;
        EXPECT_EQ(s.substr(at + middle.size()), word);
        std::string p = s.substr(0, at);
        // One dot means two labels, as in "com.example".
        EXPECT_EQ(std::count(p.begin(), p.end(), '.'), 1) << "two labels: " << p;
        // The first name sets the prefix and the later ones must match it, so the test demands a
        // common prefix without fixing its text.
        if (prefix.empty()) prefix = p;
        EXPECT_EQ(p, prefix);
    }
    EXPECT_EQ(kDebugPort, 8982);
}

}  // namespace
}  // namespace ky
