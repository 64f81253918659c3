// The host's listener and reader, driven byte for byte by the scripted socket.

#include <gtest/gtest.h>

#include <random>

#include "Host/HostTestSupport.h"
#include "RURedOvarazEda/Core/KYJson.h"
#include "RURedOvarazEda/Link/KYFrameMessageReader.h"

namespace ky::test {
namespace {

using Kind = ScriptedSocket::Read::Kind;

// Runs each test against a started host that already has one connection, with the delegate
// recording what reaches it. A test sends bytes, then checks what was delivered, what was logged
// and which read the host has queued next. The last matters because a host with no read pending
// would hear nothing more.
class HostReaderTest : public HostFixture {
protected:
    HostReaderTest() { delegate = recordingDelegate(record, true, false, true, false); }

    void SetUp() override {
        setUpAndStart();
        connect();
    }

    // Checks that the host waits on exactly one read of the right shape: a payload read has a
    // length and a timeout, a header read has a terminator and a length bound. The ASSERT keeps
    // front() off an empty list, but it leaves only this helper, so the calling test runs on after
    // a failure.
    void expectOneRead(Kind kind, std::size_t length = 0) {
        ASSERT_EQ(connection->pendingReads.size(), 1u);
        const auto& read = connection->pendingReads.front();
        EXPECT_EQ(read.kind, kind);
        if (kind == Kind::ToLength) {
            EXPECT_EQ(read.length, length);
            EXPECT_EQ(read.timeout, KYScreenShareHost::kPayloadTimeout) << "a payload must not stall";
            return;
        }
        EXPECT_EQ(read.timeout, -1.0) << "silence between messages is a paused broadcast";
        if (kind == Kind::ToData) {
            EXPECT_EQ(read.terminator.view(), "\r\n");
            EXPECT_EQ(read.maxLength, kMaxHeaderLineLength);
        }
    }

    // Gives "(none)" when nothing was delivered, so a comparison fails with a readable value and
    // back() is not called on an empty vector.
    std::string lastVideoPayload() {
        return record.videoInfos.empty()
                   ? std::string("(none)")
                   : std::string(record.videoInfos.back()[KYScreenShareVideoFrameDataKey].dataValue().view());
    }
};

TEST_F(HostReaderTest, AFourByteVideoMessageIsOneMessageWithItsHeaderEntriesAndExactlyItsBytes) {
    expectOneRead(Kind::ToData);
    // Only the header is sent at first, so the state between header and payload can be seen: the
    // length read is queued and the delegate has not been called.
    connection->feed(videoHeaderLine(4, token()));
    connection->deliver();
    expectOneRead(Kind::ToLength, 4);
    EXPECT_TRUE(record.videoInfos.empty());

    // The payload holds CR LF in its middle, so a read up to the terminator would cut it after
    // three bytes. Only a read by length returns all four.
    send(std::string("\x01\r\n\x04", 4));
    ASSERT_EQ(record.videoInfos.size(), 1u);
    const Value& m = record.videoInfos[0];
    EXPECT_EQ(m[KYScreenShareVideoFrameDataKey].dataValue().view(), std::string("\x01\r\n\x04", 4));
    EXPECT_EQ(m[KYScreenShareMediaFrameDataSizeKey].integerValue(), 4);
    EXPECT_EQ(m[KYScreenShareFrameDataTypeKey].stringValue(), "videoFrame");
    EXPECT_EQ(m[KYScreenShareVideoFrameWidthKey].integerValue(), 1);  // 1 x 2: 2 luma and 2 chroma bytes
    EXPECT_EQ(m[KYScreenShareVideoFrameHeightKey].integerValue(), 2);
    EXPECT_EQ(m[KYScreenShareVideoFrameTimestampKey].doubleValue(), 1000.5);
    // The token serves the peer check and is gone by the time of delivery, which leaves six
    // entries: data, size, type, width, height and timestamp.
    EXPECT_EQ(m.find(KYScreenShareTokenKey), nullptr);
    EXPECT_EQ(m.dictionaryValue().size(), 6u);
    expectOneRead(Kind::ToData);
}

TEST_F(HostReaderTest, BackToBackMessagesArriveInOrderOneDispatchEach) {
    // All three messages go in with one send. The last payload is six bytes that look like line
    // endings around a digit, so it comes through whole only if the reader counts bytes and does
    // not search for CR LF.
    send(videoMessage("one") + audioMessage("two!") + videoMessage(std::string("\r\n3\r\n!", 6)));
    ASSERT_EQ(record.videoInfos.size(), 2u);
    ASSERT_EQ(record.audioInfos.size(), 1u);
    EXPECT_EQ(record.videoInfos[0][KYScreenShareVideoFrameDataKey].dataValue().view(), "one");
    EXPECT_EQ(record.audioInfos[0][KYScreenShareAudioDataKey].dataValue().view(), "two!");
    EXPECT_EQ(record.videoInfos[1][KYScreenShareVideoFrameDataKey].dataValue().view(), "\r\n3\r\n!");
    expectOneRead(Kind::ToData);
}

TEST_F(HostReaderTest, AZeroSizeMessageIsDeliveredEmptyAndTheNextOneFollows) {
    send(videoMessage("") + videoMessage("next"));
    ASSERT_EQ(record.videoInfos.size(), 2u);
    EXPECT_TRUE(record.videoInfos[0][KYScreenShareVideoFrameDataKey].isData());
    EXPECT_EQ(record.videoInfos[0][KYScreenShareVideoFrameDataKey].dataValue().size(), 0u);
    EXPECT_EQ(lastVideoPayload(), "next");
    // A size of 0 must complete the message straight from its header, without asking the socket
    // for a read of zero bytes.
    EXPECT_EQ(connection->refusedZeroLengthReads, 0);
}

TEST_F(HostReaderTest, ADataSizeGivenAsDigitsIsThatNumber) {
    // The size is text, not a number, and still has to fit the sides: 2 x 2 gives 4 luma and 2 x 1
    // chroma bytes, which is 6.
    Value header;
    header.set(KYScreenShareMediaFrameDataSizeKey, "6");
    header.set(KYScreenShareFrameDataTypeKey, KYScreenShareVideoFrameKey);
    header.set(KYScreenShareVideoFrameWidthKey, 2);
    header.set(KYScreenShareVideoFrameHeightKey, 2);
    send(message(header, "123456"));
    EXPECT_EQ(lastVideoPayload(), "123456");
}

// A video frame's size is fixed by its sides (packed I420, chroma rounded up), an audio block's bounded by
// its 16-bit byte count, other kinds' only by the overall bound; nothing (0) fits any header.
TEST_F(HostReaderTest, AHeaderMayAnnounceOnlyAPayloadThatFitsIt) {
    struct Case {
        const char* type;
        Value width, height;
        std::int64_t size;
        bool taken;
    };
    // The size to match is width x height plus two chroma planes with halved, rounded-up sides.
    // For 32768 x 1 that is 32768 + 2 x 16384 = 65536. A null side is left out of the header.
    const Case cases[] = {
        {"videoFrame", 2, 2, 6, true},
        {"videoFrame", 3, 3, 17, true},  // 9 luma, 2 x 4 chroma
        {"videoFrame", 32768, 1, 65536, true},
        {"videoFrame", 2, 2, 5, false},
        {"videoFrame", 2, 2, 7, false},
        {"videoFrame", 3, 3, 13, false},  // chroma rounded down
        {"videoFrame", 2, Value(), 6, false},
        {"videoFrame", "2", "x", 6, false},
        {"videoFrame", 0, 6, 6, false},
        {"videoFrame", -2, -2, 6, false},
        {"videoFrame", 32769, 1, 65540, false},
        {"videoFrame", Value(), Value(), 0, true},
        {"videoFrame", 7, 7, 0, true},
        {"audioAppFrame", Value(), Value(), 65535, true},
        {"audioAppFrame", Value(), Value(), 65536, false},
        {"audioAppFrame", Value(), Value(), 0, true},
        {"other", Value(), Value(), 70000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.type << " " << c.width.description() << " x "
                                        << c.height.description() << ", " << c.size << " bytes");
        record.videoInfos.clear();
        record.audioInfos.clear();
        log->clear();
        Value header;
        header.set(KYScreenShareMediaFrameDataSizeKey, c.size);
        header.set(KYScreenShareFrameDataTypeKey, c.type);
        if (!c.width.isNull()) header.set(KYScreenShareVideoFrameWidthKey, c.width);
        if (!c.height.isNull()) header.set(KYScreenShareVideoFrameHeightKey, c.height);
        // Only the header goes out here. For a refused size no payload follows, so the host has to
        // go straight back to reading a header; had it waited for c.size bytes, it would swallow
        // the valid message below.
        send(message(header, ""));
        if (!c.taken) {
            EXPECT_EQ(log->count("header dataSize " + std::to_string(c.size) + " does not fit its " + c.type +
                                 " header, waiting for the next header"),
                      1u);
            expectOneRead(Kind::ToData);
        } else if (c.size > 0) {
            expectOneRead(Kind::ToLength, static_cast<std::size_t>(c.size));
            send(std::string(static_cast<std::size_t>(c.size), 'p'));
        }
        // A taken message of type "other" has its 70000 bytes read and dropped, so neither list
        // grows. A taken size of 0 is delivered by the header alone.
        const std::size_t delivered = record.videoInfos.size() + record.audioInfos.size();
        EXPECT_EQ(delivered, c.taken && std::string(c.type) != "other" ? 1u : 0u);
        send(videoMessage("valid!"));
        EXPECT_EQ(lastVideoPayload(), "valid!");
    }
}

// Each bad input is logged, delivers nothing, and the valid message after it is delivered.
TEST_F(HostReaderTest, EveryBadInputIsSkippedAndTheNextMessageIsRead) {
    // A null size leaves the entry out altogether. The sides are not set either, yet the expected
    // logs name the integer or range check, so those come before the check that fits the size to
    // the sides.
    auto headerWithSize = [](Value size) {
        Value h;
        if (!size.isNull()) h.set(KYScreenShareMediaFrameDataSizeKey, std::move(size));
        h.set(KYScreenShareFrameDataTypeKey, KYScreenShareVideoFrameKey);
        return h;
    };
    struct Case {
        const char* name;
        std::vector<std::string> chunks;  // each fed and delivered on its own
        // Text the log must contain; when it is empty, the log is not checked.
        const char* log;
    };
    const std::string overlong(20000, 'x');
    // Lengths in the expected logs include the CR LF: [1,2,3] is 7 characters and is logged as 9.
    // The invalid JSON cases have a second chunk because such a line queues a read that throws
    // away whatever arrives next; without that chunk the valid message would be lost instead.
    const std::vector<Case> cases = {
        {"unknown type",
         {message(Value(Value::Dictionary{{"dataSize", 3}, {"dataType", "other"}}), "abc")},
         ""},
        {"no type", {message(Value(Value::Dictionary{{"dataSize", 3}}), "abc")}, ""},
        {"array header", {"[1,2,3]\r\n"}, "header line is not a JSON object, length:9"},
        {"string header", {"\"videoFrame\"\r\n"}, "header line is not a JSON object"},
        {"no size", {message(headerWithSize(Value()), "")}, "header without an integer dataSize ((null))"},
        {"null size",
         {"{\"dataSize\":null,\"token\":\"" + token() + "\"}\r\n"},
         "without an integer dataSize"},
        {"fractional size", {message(headerWithSize(4.5), "")}, "without an integer dataSize (4.5)"},
        {"boolean size", {message(headerWithSize(true), "")}, "without an integer dataSize"},
        {"text size", {message(headerWithSize("4x"), "")}, "without an integer dataSize (4x)"},
        {"negative size", {message(headerWithSize(-4), "")}, "header dataSize -4 outside 0 to 1610612736"},
        {"huge size",
         {message(headerWithSize(1000000000000LL), "")},
         "header dataSize 1000000000000 outside"},
        {"size past 64 bits", {message(headerWithSize("99999999999999999999999"), "")}, "outside 0 to"},
        {"invalid json",
         {"{\"dataSize\":4,\r\n", "its payload"},
         "didReadData length:16, json serialize failed:"},
        {"invalid json, 1-byte flush", {"{oops\r\n", "p"}, "resynchronising: dropped 1 bytes"},
        {"empty line", {"\r\n", "x"}, "json serialize failed"},
        {"over-long line",
         {overlong + "\r\n"},
         "header line longer than 16384 bytes, skipping to the next CR LF"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        record.videoInfos.clear();
        log->clear();
        for (const std::string& chunk : c.chunks) send(chunk);
        EXPECT_TRUE(record.videoInfos.empty());
        if (*c.log) {
            EXPECT_TRUE(log->contains(c.log)) << (log->lines().empty() ? "" : log->lines().back());
        }
        send(videoMessage("valid!"));
        EXPECT_EQ(lastVideoPayload(), "valid!");
        EXPECT_EQ(record.videoInfos.size(), 1u);
        // One read, not two, also shows that the flush after invalid JSON was used up and not left
        // behind.
        expectOneRead(Kind::ToData);
    }
}

TEST_F(HostReaderTest, InvalidJsonQueuesAFlushAndALineReadBothTaggedZero) {
    send("{\"dataSize\":\r\n");
    ASSERT_EQ(connection->pendingReads.size(), 2u);
    // The order matters: the flush comes first and drops what arrives next, then the line read
    // looks for a header. Both carry tag 0, so the tag cannot tell which of them completed.
    EXPECT_EQ(connection->pendingReads[0].kind, Kind::Available);
    EXPECT_EQ(connection->pendingReads[1].kind, Kind::ToData);
    EXPECT_EQ(connection->pendingReads[0].tag, 0);
    EXPECT_EQ(connection->pendingReads[1].tag, 0);
    EXPECT_TRUE(log->contains(
        "didReadData length:14, json serialize failed:Error Domain=NSCocoaErrorDomain Code=3840"));
}

TEST_F(HostReaderTest, ALongLineWhoseCrLfStraddlesTheBoundEndsAtItsLf) {
    // 16383 bytes and CR fill the first bounded read; its LF starts the next, which holds a whole header.
    send(std::string(kMaxHeaderLineLength - 1, 'y') + "\r\n" + videoMessage("kept"));
    // The CR is the last byte of one read and the LF the first of the next, so neither read holds
    // the pair. If the skip went on to the next full CR LF, it would end at the one closing the
    // following header and lose this message.
    EXPECT_EQ(lastVideoPayload(), "kept");
    // A long line ending well past the bound, in pieces.
    send(std::string(kMaxHeaderLineLength * 3 + 5, 'z'));
    // The long line is 3 x 16384 + 5 = 49157 bytes, so three bounded reads fill up before the
    // remaining five bytes meet their CR LF in this send.
    send("\r\n" + videoMessage("after!"));
    EXPECT_EQ(lastVideoPayload(), "after!");
    // One log line for each of the two long lines, however many bounded reads it took.
    EXPECT_EQ(log->count("header line longer than 16384 bytes, skipping to the next CR LF"), 2u);
}

TEST_F(HostReaderTest, OnAnOlderSystemNoHeaderIsTakenButReadingGoesOn) {
    systemVersion->atLeast11 = false;
    // The payload ends in CR LF so that, with its header not taken, it can end as a line of its
    // own and not run into the next message's header.
    send(videoMessage("ab\r\n"));
    EXPECT_TRUE(record.videoInfos.empty());
    expectOneRead(Kind::ToData);
    systemVersion->atLeast11 = true;
    send(videoMessage("now"));
    EXPECT_EQ(lastVideoPayload(), "now");
}

TEST_F(HostReaderTest, ReadingNeverStopsOnArbitraryBytes) {
    options->setEnableDebug(true);  // so that no header can end the connection by failing the peer check
    // The fixed seed gives the same sequence on each run, so a failing round can be repeated.
    std::mt19937 random(7);
    for (int round = 0; round < 40; ++round) {
        std::string garbage(random() % 3000, '\0');
        // About a quarter of the bytes come from seven characters that matter to line splitting
        // and JSON; evenly random bytes would seldom form a line ending.
        for (char& ch : garbage)
            ch = static_cast<char>(random() % 4 == 0 ? "\r\n{}\"0:"[random() % 7] : random());
        send(garbage, 1 + random() % 64);
        ASSERT_FALSE(connection->pendingReads.empty()) << "round " << round;
        record.videoInfos.clear();
        // Resynchronising costs at most the two messages the recovery reads consume.
        for (int i = 0; i < 3 && record.videoInfos.empty(); ++i) send(videoMessage("resync"));
        ASSERT_EQ(lastVideoPayload(), "resync") << "round " << round;
    }
}

TEST_F(HostReaderTest, AHeaderWithoutTheBroadcastsTokenClosesTheConnectionAndDeliversNothing) {
    // Each case carries a payload after its header, so that the lack of a delivery is due to the
    // token and not to missing bytes.
    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"no token", videoHeaderLine(3, "") + "abc"},
        {"another token", videoHeaderLine(3, std::string(32, 'a')) + "abc"},
        {"audio, no token", buildFrameMessage(makeAudioHeader(48000, 4), Data::copy("abcd")).bytes()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        connect();
        log->clear();
        send(c.bytes);
        EXPECT_TRUE(log->contains("peer check failed:"));
        EXPECT_EQ(connection->state, ScriptedSocket::State::Disconnected);
        EXPECT_TRUE(host->clientSocket().empty());
        EXPECT_TRUE(record.videoInfos.empty());
        EXPECT_TRUE(record.audioInfos.empty());
    }
    delegate->onReceiveAudioFrameInfo = nullptr;  // audio would now go to the store
    connect();
    send(buildFrameMessage(makeAudioHeader(48000, 4), Data::copy("abcd")).bytes());
    EXPECT_FALSE(pull(4)) << "nothing of a rejected peer reaches the store";
}

TEST_F(HostReaderTest, TheTokenOfAnEarlierBroadcastNoLongerPasses) {
    const std::string old = token();
    post(KYRTCScreenShareBroadcastStartedNotification);
    EXPECT_EQ(token(), old) << "a repeated start keeps the live broadcast's token";
    post(KYRTCScreenShareBroadcastFinishedNotification);
    post(KYRTCScreenShareBroadcastStartedNotification);
    ASSERT_NE(token(), old);
    // The new broadcast listens on a newly made socket, so the fixture's listener is pointed at it
    // before the next accept.
    listener = sockets.last();
    accept();
    // This connection is accepted but has not shown a token yet, so it is refused at admission,
    // with another log line than the failed peer check of an admitted connection.
    send(videoHeaderLine(3, old) + "xyz");
    EXPECT_EQ(connection->state, ScriptedSocket::State::Disconnected);
    EXPECT_EQ(log->count("new connection refused (wrong token), closing it"), 1u);
    connect();
    send(videoMessage("fresh!"));
    EXPECT_EQ(lastVideoPayload(), "fresh!");
}

TEST_F(HostReaderTest, InDebugModeAHeaderWithoutTokenPassesButAWrongOneDoesNot) {
    options->setEnableDebug(true);
    send(videoHeaderLine(3, "") + "ok!");
    EXPECT_EQ(lastVideoPayload(), "ok!");
    // Debug mode waives only a missing token. The count below stays at 1, from the frame without
    // one.
    send(videoHeaderLine(3, "wrong") + "no!");
    EXPECT_EQ(connection->state, ScriptedSocket::State::Disconnected);
    EXPECT_EQ(record.videoInfos.size(), 1u);
}

TEST_F(HostReaderTest, ASecondConnectionReplacesTheFirstAndStartsAfresh) {
    delegate->onReceiveAudioFrameInfo = nullptr;  // audio goes to the store
    send(audioMessage("abcd"));
    auto first = connection;
    first->feed(videoHeaderLine(10, token()));  // the first connection is mid-message
    first->deliver();
    ASSERT_EQ(first->pendingReads.front().kind, Kind::ToLength);

    auto second = connect();
    EXPECT_EQ(first->state, ScriptedSocket::State::Disconnected);
    ASSERT_EQ(host->clientSocket().size(), 1u);
    EXPECT_EQ(host->clientSocket()[0], second);
    // The four bytes stored at the start would satisfy this pull if the new connection had not
    // cleared them.
    EXPECT_FALSE(pull(4)) << "the ring was emptied";
    expectOneRead(Kind::ToData);  // a header read, not the first connection's payload read

    // A completion of the dropped connection that was already under way changes nothing.
    host->socketDidReadData(*first, Data::copy("0123456789"), 0);
    // The late data is exactly the 10 bytes the first connection's header announced, so a host
    // that still held on to that header would deliver a frame here.
    EXPECT_TRUE(record.videoInfos.empty());
    send(videoMessage("second"));
    EXPECT_EQ(lastVideoPayload(), "second");
}

// The host writes nothing on its connections; a write completion only logs, and reading goes on as before.
TEST_F(HostReaderTest, TheWriteHandlerOnlyLogs) {
    host->socketDidWriteData(*connection, 7);
    EXPECT_EQ(log->count("Server didWriteDataWithTag socketDidWriteData"), 1u);
    // Still the single header read from before the call; a handler that asked for another read
    // would make it two.
    ASSERT_EQ(connection->pendingReads.size(), 1u);
    EXPECT_EQ(connection->pendingReads[0].kind, Kind::ToData);
    send(videoMessage("first-msg!"));
    EXPECT_EQ(lastVideoPayload(), "first-msg!");
}

}  // namespace
}  // namespace ky::test
