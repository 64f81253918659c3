/*
 * Drives FrameMessageReader without a socket: a test hands it bytes as a completed read and
 * inspects the step it returns, which holds the reads to queue next, a finished message if there
 * is one, and whether to close the connection. The reader alternates between a header line and the
 * payload that header announces, so the order of calls decides what the bytes mean, and start()
 * puts it back to expecting a header. The token check runs against the admission passed with each
 * completion.
 */
#include "RURedOvarazEda/Link/KYFrameMessageReader.h"

#include <gtest/gtest.h>

#include "RURedOvarazEda/Link/KYScreenShareKeys.h"
#include "Support/FakePlatformFixture.h"

namespace ky::test {
namespace {

using Read = FrameMessageReader::Read;
using Kind = Read::Kind;

class FrameMessageReaderTest : public FakePlatformFixture {
protected:
    // The admission goes in afresh with every completion, so a test can change it between two
    // reads and the next header is judged by the new value.
    FrameMessageReader::Step read(std::string_view bytes, std::int64_t tag = 0) {
        return reader.didRead(Data::copy(bytes), tag, admission);
    }
    static std::string header(std::string_view json) { return std::string(json) + "\r\n"; }

    FrameMessageReader reader;
    // Headers need this exact token unless a test sets acceptMissingToken.
    ky::PeerAdmission admission{"0123456789abcdef0123456789abcdef", false};
};

TEST_F(FrameMessageReaderTest, AHeaderThenItsPayloadMakeOneMessageAndTagsPassOn) {
    EXPECT_EQ(reader.start(), (Read{Kind::Line, 0, 0}));
    auto step = read(header(R"({"dataSize":4,"dataType":"videoFrame","height":2,"width":1,)"
                            R"("token":"0123456789abcdef0123456789abcdef"})"),
                     5);
    EXPECT_FALSE(step.message);
    // The tag of a completion travels to the read it causes: 5 goes from the header to the payload
    // read, and 9 from the payload to the next line read.
    EXPECT_EQ(step.reads, (std::vector<Read>{{Kind::Length, 4, 5}}));
    EXPECT_TRUE(reader.awaitingPayload());

    // The payload holds CR LF and a zero byte, so it comes through whole only if it is taken by
    // length, not searched for a line end; the explicit 4 keeps the literal from stopping at the
    // zero.
    Data payload = Data::copy("\r\n\0\x7f", 4);
    step = reader.didRead(payload, 9, admission);
    ASSERT_TRUE(step.message);
    EXPECT_EQ(step.reads, (std::vector<Read>{{Kind::Line, 0, 9}}));
    const Value& m = *step.message;
    // The message carries the very buffer the read delivered, not a copy of its bytes.
    EXPECT_TRUE(m[KYScreenShareVideoFrameDataKey].dataValue().isSameObject(payload));
    EXPECT_EQ(m[KYScreenShareVideoFrameWidthKey].integerValue(), 1);
    EXPECT_EQ(m[KYScreenShareFrameDataTypeKey].stringValue(), "videoFrame");
    EXPECT_EQ(m.find(KYScreenShareTokenKey), nullptr) << "the app never sees the token";
    // Four header entries remain once the token is taken out, and the payload makes the fifth.
    EXPECT_EQ(m.dictionaryValue().size(), 5u);
}

TEST_F(FrameMessageReaderTest, APayloadOfTheWrongSizeIsDroppedAndReadingResumesAtTheNextLine) {
    reader.start();
    admission.acceptMissingToken = true;
    read(header(R"({"dataSize":"4","dataType":"audioAppFrame"})"), 3);
    auto step = read("abc", 3);
    EXPECT_FALSE(step.message);
    // Resuming after a dropped payload starts again at tag 0; the 3 of the failed read is not
    // passed on.
    EXPECT_EQ(step.reads, (std::vector<Read>{{Kind::Line, 0, 0}}));
    EXPECT_EQ(log->count("wrong size, desired data length:4, received data length:3"), 1u);
    EXPECT_FALSE(reader.awaitingPayload());

    read(header(R"({"dataSize":2,"dataType":"audioAppFrame"})"));
    EXPECT_TRUE(read("ok").message);
}

TEST_F(FrameMessageReaderTest, ACompletionWithoutCrLfIsLoggedAndTheNextLineIsAHeader) {
    admission.acceptMissingToken = true;
    // One line is shorter than CR LF itself, the other is complete JSON; neither may be taken as a
    // header.
    for (std::string_view shortLine : {std::string_view("{"), std::string_view("{\"a\":1}")}) {
        SCOPED_TRACE(shortLine);
        reader.start();
        auto step = read(shortLine);
        EXPECT_EQ(step.reads, (std::vector<Read>{{Kind::Line, 0, 0}}));
        EXPECT_TRUE(
            log->contains("header line not ended by CR LF, length:" + std::to_string(shortLine.size())));
        read(header(R"({"dataSize":1,"dataType":"audioAppFrame"})"));
        EXPECT_TRUE(read("x").message);
    }
}

// A read never completes empty but when the socket had no memory for its bytes (and said so itself).
TEST_F(FrameMessageReaderTest, AnEmptyCompletionDropsTheMessageUnderWayWithoutALineAndReadsTheNextHeader) {
    admission.acceptMissingToken = true;
    const std::string audioHeader = header(R"({"dataSize":2,"dataType":"audioAppFrame"})");
    for (bool awaitingPayload : {false, true}) {
        SCOPED_TRACE(awaitingPayload ? "the payload dropped" : "the header line dropped");
        reader.start();
        // Clearing here makes the check for an empty log below cover this pass alone.
        log->clear();
        // With the header read first, the empty completion stands for the payload; without it, for
        // the header line.
        if (awaitingPayload) read(audioHeader);
        auto step = reader.didRead(Data(), 0, admission);
        EXPECT_FALSE(step.message);
        EXPECT_EQ(step.reads, (std::vector<Read>{{Kind::Line, 0, 0}}));
        EXPECT_EQ(step.refused, MessageRefusal::None);
        EXPECT_FALSE(reader.awaitingPayload());
        EXPECT_TRUE(log->lines().empty());
        read(audioHeader);
        EXPECT_TRUE(read("ok").message);
    }
}

TEST_F(FrameMessageReaderTest, AFlushCompletionIsDroppedWhateverItHolds) {
    reader.start();
    auto step = read("not json\r\n");
    // A line that is not JSON queues two reads at once: one that drains whatever has arrived, and
    // the line read for the header after it.
    EXPECT_EQ(step.reads, (std::vector<Read>{{Kind::Available, 0, 0}, {Kind::Line, 0, 0}}));
    // Even a complete message in the flushed bytes is not taken: the reads queued behind it would
    // otherwise answer the wrong state.
    const std::string flushed = header(R"({"dataSize":1,"dataType":"audioAppFrame"})") + "x";
    step = read(flushed);
    EXPECT_FALSE(step.message);
    // Queuing another line read here would leave two outstanding, and from then on each completion
    // would answer the wrong one.
    EXPECT_TRUE(step.reads.empty()) << "the line read queued with the flush is still outstanding";
    EXPECT_EQ(log->count("resynchronising: dropped " + std::to_string(flushed.size()) + " bytes"), 1u);
    admission.acceptMissingToken = true;
    read(header(R"({"dataSize":1,"dataType":"audioAppFrame"})"));
    EXPECT_TRUE(read("x").message);
}

// acceptMissingToken excuses only an absent entry: a wrong token, or a JSON null, closes the
// connection even when it is set. The 31-character row shows that a matching prefix is not enough.
TEST_F(FrameMessageReaderTest, TheTokenMustMatchExactly) {
    struct Case {
        const char* tokenJson;  // the "token" entry as written, or null for none
        bool acceptMissing;
        bool closes;
    } cases[] = {
        {nullptr, false, true},
        {nullptr, true, false},
        {R"("0123456789abcdef0123456789abcdef")", false, false},
        {R"("0123456789abcdef0123456789abcdee")", false, true},
        {R"("0123456789abcdef0123456789abcdee")", true, true},
        {R"("0123456789abcdef0123456789abcde")", false, true},
        {R"("")", false, true},
        {"12345", false, true},
        {"null", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tokenJson ? c.tokenJson : "no token");
        // The previous row may have left the reader awaiting a payload, which would make this
        // header count as payload bytes.
        reader.start();
        admission.acceptMissingToken = c.acceptMissing;
        std::string json = R"({"dataSize":1,"dataType":"audioAppFrame")";
        if (c.tokenJson) json += std::string(R"(,"token":)") + c.tokenJson;
        auto step = read(header(json + "}"));
        EXPECT_EQ(step.closeConnection, c.closes);
        // A step that closes the connection must queue no further read on it.
        EXPECT_EQ(step.reads.empty(), c.closes);
        EXPECT_EQ(reader.awaitingPayload(), !c.closes);
    }
    EXPECT_TRUE(log->contains("peer check failed: header without token, closing the connection"));
    EXPECT_TRUE(log->contains("peer check failed: wrong token, closing the connection"));
}

TEST_F(FrameMessageReaderTest, NoTokenDrawnMatchesNothing) {
    reader.start();
    // With no token to compare against, a header's empty token would pass a plain equality test,
    // yet it must close the connection.
    admission.token.clear();
    EXPECT_TRUE(read(header(R"({"dataSize":1,"token":""})")).closeConnection);
}

// The connection's first line reaches the reader parsed by the host, which admitted the connection by it:
// every header reads as it would have as a line.
TEST_F(FrameMessageReaderTest, AHeaderParsedByTheAdmitterStepsAsItsLineWould) {
    admission.acceptMissingToken = true;
    const std::string token = R"(,"token":"0123456789abcdef0123456789abcdef")";
    // The rows mix video and audio, present, absent and wrong tokens, and different sizes. The
    // test does not fix the outcome of any row, only that both ways in give the same one.
    for (const std::string& json :
         {R"({"dataSize":6,"dataType":"videoFrame","width":2,"height":2)" + token + "}",
          R"({"dataSize":0,"dataType":"videoFrame")" + token + "}",
          std::string(R"({"dataSize":5,"dataType":"videoFrame","width":2,"height":2})"),
          std::string(R"({"dataSize":"6","dataType":"audioAppFrame"})"),
          std::string(R"({"dataSize":70000,"dataType":"audioAppFrame"})"),
          std::string(R"({"dataSize":1,"token":"wrong"})")}) {
        SCOPED_TRACE(json);
        reader.start();
        const FrameMessageReader::Step asLine = read(header(json), 4);
        // Both ways must begin from the same state; without this second start(), an accepted line
        // would leave the reader awaiting its payload.
        reader.start();
        const FrameMessageReader::Step asHeader =
            reader.didReadHeader(parseHeaderLine(header(json)).header, 4, admission);
        EXPECT_EQ(asHeader.reads, asLine.reads);
        EXPECT_EQ(asHeader.closeConnection, asLine.closeConnection);
        EXPECT_EQ(asHeader.refused, asLine.refused);
        EXPECT_EQ(asHeader.message, asLine.message);
    }
}

}  // namespace
}  // namespace ky::test
