// The admitted connection's reader as a socket framing: the reads it queues carry the host's bounds and
// deadlines, a whole message comes out once, and a peer failing the token check is disconnected.

#include "RURedOvarazEda/Host/KYMessageFraming.h"

#include <gtest/gtest.h>

#include "Host/HostTestSupport.h"
#include "Support/ManualSerialQueue.h"
#include "Support/ScriptedSocket.h"

namespace ky::test {
namespace {

// Has 32 characters, as many as the wrong tokens used below, so a refusal there comes from the
// content and not from the length.
constexpr const char* kToken = "0123456789abcdef0123456789abcdef";

class MessageFramingTest : public ::testing::Test {
protected:
    std::shared_ptr<ManualSerialQueue> queue = std::make_shared<ManualSerialQueue>();
    // There is no delegate: the tests play the socket's part themselves and hand the bytes of each
    // read to didReadData.
    std::shared_ptr<ScriptedSocket> socket =
        std::make_shared<ScriptedSocket>(std::weak_ptr<AsyncSocketDelegate>(), queue);
    std::shared_ptr<HostCounters> counters = std::make_shared<HostCounters>(Platform::current().mediaClock);
    // The admission is a callback, not a fixed value, so the expected token can change while a
    // connection lives. The -1 comes back as the timeout of header-line reads, the 5 as that of
    // payload reads.
    MessageFraming framing{[] {
                               return PeerAdmission{kToken, false};
                           },
                           -1, 5, counters, Platform::current().systemVersion};

    void SetUp() override { socket->state = ScriptedSocket::State::Connected; }
    // Removes the read it returns, so the count of one also holds for whatever the next
    // didReadData queues.
    ScriptedSocket::Read takeRead() {
        EXPECT_EQ(socket->pendingReads.size(), 1u);
        ScriptedSocket::Read read = socket->pendingReads.front();
        socket->pendingReads.pop_front();
        return read;
    }
};

TEST_F(MessageFramingTest, AHeaderQueuesItsPayloadWithTheDeadlineAndThePayloadCompletesTheMessage) {
    const std::string payload(12, 'p');  // a 4 x 2 frame
    // The header carries the narrowest sides that give 12 bytes: width 1 and height 6, as 6 + 2 *
    // 1 * 3 = 12.
    const std::string header = videoHeaderLine(payload.size(), kToken);
    // A header alone is not a message yet, so nothing comes out; the caller's tag, 7, passes on to
    // the payload read.
    EXPECT_FALSE(framing.didReadData(*socket, Data::copy(header), 7));
    ScriptedSocket::Read read = takeRead();
    EXPECT_EQ(read.kind, ScriptedSocket::Read::Kind::ToLength);
    EXPECT_EQ(read.length, payload.size());
    EXPECT_EQ(read.timeout, 5);
    EXPECT_EQ(read.tag, 7);

    std::optional<Value> message = framing.didReadData(*socket, Data::copy(payload), 7);
    ASSERT_TRUE(message);
    EXPECT_EQ((*message)[KYScreenShareVideoFrameDataKey].dataValue().view(), payload);
    EXPECT_TRUE(message->find(KYScreenShareTokenKey) == nullptr) << "the token reached the delegate";
    // Completing a message must queue the next header read, or the connection would fall silent.
    // That read is bounded by length because a peer might never send the terminator.
    read = takeRead();
    EXPECT_EQ(read.kind, ScriptedSocket::Read::Kind::ToData);
    EXPECT_EQ(read.terminator, CRLFData());
    EXPECT_EQ(read.maxLength, kMaxHeaderLineLength);
    EXPECT_EQ(read.timeout, -1);
    EXPECT_FALSE(framing.refused());
    EXPECT_EQ(socket->disconnectCalls, 0);
    // Counted where the socket's thread reads, not where the delegate gets the message.
    EXPECT_EQ(counters->bytesReceived.load(), header.size() + payload.size());
    EXPECT_EQ(counters->messagesRefusedPeerCheck.load(), 0u);
}

TEST_F(MessageFramingTest, AHeaderWithAWrongTokenDisconnectsAndQueuesNothing) {
    // The header is well formed apart from its token, and its 12 payload bytes must never be asked
    // for.
    EXPECT_FALSE(framing.didReadData(*socket, Data::copy(videoHeaderLine(12, std::string(32, '0'))), 0));
    EXPECT_TRUE(framing.refused());
    EXPECT_EQ(socket->disconnectCalls, 1);
    EXPECT_TRUE(socket->pendingReads.empty());
    EXPECT_EQ(counters->messagesRefusedPeerCheck.load(), 1u);
}

TEST_F(MessageFramingTest, TheAdmissionIsAskedAtEachHeaderOnly) {
    int asked = 0;
    std::string token = kToken;
    MessageFraming counted{[&] {
                               ++asked;
                               return PeerAdmission{token, false};
                           },
                           -1, 5, counters, Platform::current().systemVersion};
    const std::string payload(12, 'p');
    for (int i = 0; i < 2; ++i) {
        EXPECT_FALSE(counted.didReadData(*socket, Data::copy(videoHeaderLine(payload.size(), kToken)), 0));
        takeRead();
        EXPECT_TRUE(counted.didReadData(*socket, Data::copy(payload), 0));
        takeRead();
    }
    // Two messages make four reads but two questions: a payload is covered by the admission of its
    // header.
    EXPECT_EQ(asked, 2);
    // A new broadcast's token holds from its next header on.
    token = std::string(32, '1');
    // This is the token accepted twice above; it fails now because the callback returns the new
    // one.
    EXPECT_FALSE(counted.didReadData(*socket, Data::copy(videoHeaderLine(payload.size(), kToken)), 0));
    EXPECT_EQ(asked, 3);
    EXPECT_TRUE(counted.refused());
    EXPECT_EQ(socket->disconnectCalls, 1);
}

}  // namespace
}  // namespace ky::test
