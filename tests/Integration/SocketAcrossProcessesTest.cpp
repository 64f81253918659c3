// The asio socket between two real processes over 127.0.0.1: this test writes, SocketPeer listens.

#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>
#include <random>

#include "RURedOvarazEda/Link/KYFrameMessage.h"
#include "RURedOvarazEda/Platform/KYPlatform.h"
#include "Support/PeerProcess.h"
#include "Support/SocketRecorder.h"

namespace ky {
namespace {

using test::SocketRecorder;
using Kind = SocketRecorder::Kind;
using namespace std::chrono_literals;

class SocketAcrossProcesses : public ::testing::Test {
protected:
    // The default platform's socket, connected to the peer listening in `mode`.
    AsyncSocketPtr connectToPeer(const std::string& mode) {
        std::optional<std::string> reply = peer.ask("listen " + mode);
        EXPECT_TRUE(reply && reply->starts_with("port ")) << reply.value_or("no reply");
        // An EXPECT does not leave the function, and an ASSERT cannot be used in one that returns
        // a value, so a bad reply returns nullptr here and each test asserts on that.
        if (!reply || !reply->starts_with("port ")) return nullptr;
        AsyncSocketPtr s = platform.makeSocket(recorder, queue);
        Error error;
        // Five characters are skipped, the length of "port ", so "port 40123" connects to 40123.
        EXPECT_TRUE(
            s->connectToHost("127.0.0.1", static_cast<std::uint16_t>(std::stoi(reply->substr(5))), &error))
            << error.description();
        EXPECT_TRUE(recorder->waitFor(Kind::Connect));
        EXPECT_EQ(peer.nextEvent(), "accepted");
        return s;
    }

    const Platform& platform = Platform::linuxDefaults();
    SerialQueuePtr queue = platform.makeSerialQueue("test.socket.writer");
    std::shared_ptr<SocketRecorder> recorder = std::make_shared<SocketRecorder>(queue);
    test::PeerProcess peer{"SocketPeer", {}};
};

TEST_F(SocketAcrossProcesses, FrameMessagesWrittenInOneProcessArriveWholeInTheOther) {
    AsyncSocketPtr s = connectToPeer("frames");
    ASSERT_NE(s, nullptr);
    constexpr int kFrames = 200;
    std::mt19937 random(3);
    std::vector<std::size_t> sizes;
    for (int i = 0; i < kFrames; ++i) {
        // Frames 0, 50, 100 and 150 are 1280 * 720 * 3 / 2 = 1382400 bytes and the others 1 to
        // 5000, so long payloads and short ones follow each other on one stream.
        std::size_t size = i % 50 == 0 ? 1280 * 720 * 3 / 2 : 1 + random() % 5000;
        sizes.push_back(size);
        std::uint8_t* bytes = nullptr;
        Data payload = Data::allocate(size, &bytes);
        // The peer computes the same pattern from the timestamp: frame 10 has 10 * 31 + 5 = 315 at
        // offset 5, which wraps to 59. The formula here and the one in the peer must change
        // together.
        for (std::size_t b = 0; b < size; ++b) bytes[b] = static_cast<std::uint8_t>(i * 31 + b);
        Value info(Value::Dictionary{});
        info.set("timestamp", i);
        info.set("width", 1280);
        FrameMessage message = buildFrameMessage(makeVideoHeader(info, size), payload);
        s->writeData(message.head, message.payload, -1, i);
    }
    // The peer reports frames in the order it read them, so comparing index by index checks order
    // as well as size and content.
    for (int i = 0; i < kFrames; ++i)
        ASSERT_EQ(peer.nextEvent(), "frame " + std::to_string(i) + " " +
                                        std::to_string(sizes[static_cast<std::size_t>(i)]) + " ok");
    EXPECT_TRUE(recorder->waitFor(Kind::Write, kFrames));
}

TEST_F(SocketAcrossProcesses, APeerThatDisappearsMidWriteEndsInADisconnectWithAnError) {
    AsyncSocketPtr s = connectToPeer("sink");
    ASSERT_NE(s, nullptr);
    // Much more than the kernel buffers between the two: the writes are still going out when it dies.
    std::uint8_t* bytes = nullptr;
    // 2 << 20 is 2097152 bytes, the "dataSize" written in the head below; 32 of these make 64 MiB
    // for a peer that never reads.
    Data payload = Data::allocate(2 << 20, &bytes);
    std::memset(bytes, 'p', payload.size());
    for (int i = 0; i < 32; ++i) s->writeData(Data::copy("{\"dataSize\":2097152}\r\n"), payload, -1, i);
    std::this_thread::sleep_for(100ms);
    // Proves that writes are still outstanding before the kill; had all 32 completed, the test
    // would not exercise a death in mid-write.
    EXPECT_LT(recorder->events(Kind::Write).size(), 32u);
    peer.signal(SIGKILL);
    ASSERT_TRUE(peer.wait());
    ASSERT_TRUE(recorder->waitFor(Kind::Disconnect));
    EXPECT_TRUE(recorder->events(Kind::Disconnect)[0].error.has_value());
    EXPECT_FALSE(s->isConnected());
    s->writeData(Data::copy("discarded"), -1, 99);  // into the dead socket: dropped, nothing breaks
    recorder->settle();
    // The write into the closed socket must not produce a second disconnect callback.
    EXPECT_EQ(recorder->events(Kind::Disconnect).size(), 1u);
}

}  // namespace
}  // namespace ky
