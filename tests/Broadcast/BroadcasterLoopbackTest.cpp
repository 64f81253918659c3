// The broadcaster over a real loopback connection: a plain POSIX server reads what the real socket adapter
// sends while video and audio go out from two threads at once.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <latch>
#include <thread>

#include "RURedOvarazEda/Broadcast/KYScreenShareBroadcaster.h"
#include "RURedOvarazEda/Core/KYJson.h"
#include "RURedOvarazEda/Link/KYScreenShareKeys.h"
#include "RURedOvarazEda/Link/KYScreenShareNotifications.h"
#include "Support/FakePlatform.h"
#include "Support/MemorySettings.h"
#include "Support/SyncNotificationCenter.h"
#include "Support/TestSampleBuffers.h"
#include "tools/Loopback.h"

namespace ky::test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kGroup = "group.test.loopback";
constexpr const char* kToken = "loopback-token-0123456789abcdef";
constexpr int kVideoFrames = 40;
constexpr int kAudioBlocks = 200;
constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr std::size_t kAudioFrames = 480;  // 10 ms at 48000 Hz

// A listening socket on 127.0.0.1 with a system-chosen port.
class LoopbackServer {
public:
    // The port_ member stays 0 until listenOnLoopback fills it in, so the test asserts on port()
    // before it publishes the address.
    LoopbackServer() { listener_ = ky::tools::listenOnLoopback(&port_, 1); }
    // Both descriptors start at -1, so a server that never listened or never accepted closes only
    // what it opened.
    ~LoopbackServer() {
        if (connection_ >= 0) ::close(connection_);
        if (listener_ >= 0) ::close(listener_);
    }
    // The destructor closes the descriptors, so a copy would close the same numbers a second time.
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    std::uint16_t port() const { return port_; }

    /// Accepts one connection and reads from it until `done` says the bytes are complete, the peer
    /// closes, or the deadline passes. Returns everything read.
    template <typename Done>
    std::string readUntil(Clock::time_point deadline, Done done) {
        std::string bytes;
        // Waiting for the listener to become readable first bounds accept by the deadline; a bare
        // accept would block for good if the broadcaster never dialled.
        if (!waitReadable(listener_, deadline)) return bytes;
        connection_ = ::accept(listener_, nullptr, nullptr);
        if (connection_ < 0) return bytes;
        char buf[65536];
        // The bytes are tested before each wait, so a complete stream returns at once. The
        // broadcaster keeps its connection open after the last message, and waiting for a close
        // would use up the whole deadline.
        while (!done(bytes) && waitReadable(connection_, deadline)) {
            const ssize_t n = ::recv(connection_, buf, sizeof buf, 0);
            // Zero means the peer closed and a negative result means an error; either way the
            // bytes read so far are returned and the caller's checks judge them.
            if (n <= 0) break;
            bytes.append(buf, static_cast<std::size_t>(n));
        }
        return bytes;
    }

private:
    // The time left is worked out anew on each call, so many short reads together still end at the
    // one deadline. Less than a whole millisecond left counts as expired.
    static bool waitReadable(int fd, Clock::time_point deadline) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, static_cast<int>(left)) == 1;
    }

    int listener_ = -1;
    int connection_ = -1;
    std::uint16_t port_ = 0;
};

struct Message {
    Value header;
    std::string payload;
};

// Walks the stream message by message (header line, CR LF, "dataSize" bytes) as it grows.
class MessageScanner {
public:
    /// Advances over every whole message now in `bytes`; false when a header line does not parse.
    bool scan(const std::string& bytes) {
        // The at_ member marks the start of the first message not yet whole, so each call resumes
        // there. That works only if every call passes the same stream, grown at its end.
        while (true) {
            const std::size_t end = bytes.find("\r\n", at_);
            // No line end yet means the header is still arriving, which is not an error.
            if (end == std::string::npos) return true;
            auto header = parseJson(std::string_view(bytes).substr(at_, end - at_));
            if (!header || !header->isDictionary()) return false;
            const auto size =
                static_cast<std::size_t>((*header)[KYScreenShareMediaFrameDataSizeKey].integerValue());
            // The payload is incomplete, so at_ stays put and the header is parsed again next
            // time. With a header line of 30 bytes at offset 0 and a dataSize of 24, the message
            // is whole once 56 bytes are there: 30, 2 for CR LF, and 24.
            if (bytes.size() - (end + 2) < size) return true;
            if (messages) messages->push_back({*header, bytes.substr(end + 2, size)});
            at_ = end + 2 + size;
            ++count;
        }
    }
    int count = 0;
    std::vector<Message>* messages = nullptr;  // collects them when set

private:
    std::size_t at_ = 0;
};

TEST(BroadcasterLoopbackTest, VideoAndAudioSentFromTwoThreadsArriveWholeAndInOrder) {
    if (!Platform::linuxDefaults().socketMaker) GTEST_SKIP() << "the Linux socket adapter is not wired in";
    LoopbackServer server;
    ASSERT_NE(server.port(), 0);

    auto log = std::make_shared<RecordingLog>();
    auto clock = std::make_shared<ManualClock>();
    // Declared before the platform, so the settings outlive the opener that the platform holds.
    MemorySettingsGroup settings;
    // Real sockets and queues; deterministic clock, memory (0: the guard passes), notifications, settings.
    ScopedPlatform platform(Platform(Platform::linuxDefaults()));
    platform->logSink = log;
    platform->mediaClock = clock;
    platform->processMemory = std::make_shared<FixedMemory>();
    platform->notificationCenter = std::make_shared<SyncNotificationCenter>();
    platform->settingsOpener = settings.opener();

    // The address and token must be in the store before hostPrepareToStart, which reads them to
    // dial.
    auto store = settings.open(std::string(kGroup));
    store->setValue("127.0.0.1", kSettingsHostKey);
    store->setValue(server.port(), kSettingsPortKey);
    store->setValue(kToken, KYScreenShareTokenKey);

    auto options = std::make_shared<KYScreenShareBroadcasterOptions>();
    options->appGroup = kGroup;
    options->needAudioSampleBuffer = true;
    options->desiredSampleRate = 48000;
    auto broadcaster = KYScreenShareBroadcaster::initWithOptions(options);
    broadcaster->hostPrepareToStart();
    ASSERT_NE(broadcaster->serverSocket(), nullptr);

    // Three threads meet here: the reader, the video sender and the audio sender. The main thread
    // only joins them.
    std::latch start(3);
    std::string received;
    std::thread reader([&] {
        start.arrive_and_wait();
        MessageScanner scanner;
        // The predicate also ends the reading when a header fails to parse, so interleaved
        // messages fail the test quickly instead of after 20 seconds. A good run stops at 241
        // messages: 1 hello, 40 frames and 200 blocks.
        received = server.readUntil(Clock::now() + std::chrono::seconds(20), [&](const std::string& bytes) {
            // The hello line comes first, then every frame and block.
            return !scanner.scan(bytes) || scanner.count == 1 + kVideoFrames + kAudioBlocks;
        });
    });
    std::thread video([&] {
        start.arrive_and_wait();
        for (int k = 0; k < kVideoFrames; ++k) {
            // The frame number seeds the picture, so the checks below can rebuild frame k and
            // notice a lost, repeated or reordered one.
            const Nv12Frame frame(kWidth, kHeight, static_cast<std::uint8_t>(k));
            broadcaster->sendVideoSampleBuffer(frame.sampleBuffer(Value(1)));
            // A separate load and store is enough because only this thread moves the clock.
            clock->seconds = clock->seconds.load() + 0.05;  // slower than the limit: every frame passes
        }
    });
    std::thread audio([&] {
        start.arrive_and_wait();
        // The sample values run from -100 to 99, one per block, so each block's content tells its
        // place in the sequence.
        for (int m = 0; m < kAudioBlocks; ++m)
            broadcaster->sendAudioAppSampleBuffer(
                Pcm16Audio::constant(48000, kAudioFrames, static_cast<std::int16_t>(m - 100)).sampleBuffer());
    });
    video.join();
    audio.join();
    // Joining the reader is what makes its string readable here without a lock.
    reader.join();

    std::vector<Message> messages;
    MessageScanner all;
    all.messages = &messages;
    // The scan also succeeds when the stream ends inside a message; the two totals at the end
    // catch that case.
    EXPECT_TRUE(all.scan(received)) << "a header line that is not one: messages interleaved";
    // The connection opens with the hello line, which carries the token and no payload.
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.front().header[KYScreenShareFrameDataTypeKey].stringValue(), kHelloDataType);
    EXPECT_EQ(messages.front().header[KYScreenShareTokenKey].stringValue(), kToken);
    EXPECT_EQ(messages.front().header[KYScreenShareMediaFrameDataSizeKey].integerValue(), 0);
    EXPECT_TRUE(messages.front().payload.empty());
    int videoSeen = 0;
    int audioSeen = 0;
    // Video and audio may alternate in any way, so each kind is counted and checked for order on
    // its own.
    for (std::size_t i = 1; i < messages.size(); ++i) {
        const Message& msg = messages[i];
        EXPECT_EQ(msg.header[KYScreenShareTokenKey].stringValue(), kToken);
        EXPECT_EQ(msg.header[KYScreenShareMediaFrameDataSizeKey].integerValue(),
                  static_cast<std::int64_t>(msg.payload.size()));
        const std::string& type = msg.header[KYScreenShareFrameDataTypeKey].stringValue();
        if (type == KYScreenShareVideoFrameKey) {
            EXPECT_EQ(msg.header[KYScreenShareVideoFrameWidthKey], Value(kWidth));
            EXPECT_EQ(msg.header[KYScreenShareVideoFrameHeightKey], Value(kHeight));
            EXPECT_EQ(msg.header[KYScreenShareVideoFrameOrientationKey], Value(1));
            EXPECT_TRUE(msg.header[KYScreenShareVideoFrameTimestampKey].isNumber());
            EXPECT_TRUE(msg.payload ==
                        Nv12Frame(kWidth, kHeight, static_cast<std::uint8_t>(videoSeen)).i420())
                << "video frame " << videoSeen;
            ++videoSeen;
        } else if (type == KYScreenShareAudioAppFrameKey) {
            EXPECT_EQ(msg.header[KYScreenShareAudioSampleRateKey], Value(48000));
            EXPECT_EQ(msg.header[KYScreenShareAudioBitsPerChannel], Value(2));
            EXPECT_EQ(msg.header[KYScreenShareAudioChannelsPerFrameKey], Value(2));
            EXPECT_TRUE(
                msg.payload ==
                Pcm16Audio::constant(48000, kAudioFrames, static_cast<std::int16_t>(audioSeen - 100)).bytes())
                << "audio block " << audioSeen;
            ++audioSeen;
        } else {
            ADD_FAILURE() << "unknown message type " << type;
        }
    }
    EXPECT_EQ(videoSeen, kVideoFrames);
    EXPECT_EQ(audioSeen, kAudioBlocks);
    EXPECT_TRUE(log->contains("Client Success "));

    // Held here so its disconnect callback is delivered, and waited for before the platform goes away.
    const AsyncSocketPtr socket = broadcaster->serverSocket();
    broadcaster->broadcastFinished();
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    // The disconnect is reported from another thread, so the log is polled, for at most five
    // seconds.
    while (log->count("Client DidDisconnect success") == 0 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(log->count("Client DidDisconnect success"), 1u);
    EXPECT_EQ(broadcaster->serverSocket(), nullptr);
    broadcaster.reset();
}

}  // namespace
}  // namespace ky::test
