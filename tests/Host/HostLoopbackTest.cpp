// The host over real loopback TCP: the real socket adapter and delegate queues, a plain client socket in
// the test playing the broadcaster. Notifications and settings are the in-process fakes.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "Host/HostTestSupport.h"
#include "RURedOvarazEda/Platform/Linux/KYAsioLoop.h"
#include "Support/Eventually.h"
#include "Support/LargestAllocation.h"
#include "tools/Loopback.h"

namespace ky::test {
namespace {

using namespace std::chrono_literals;

// A blocking client socket on 127.0.0.1 whose receives give up after five seconds.
class LoopbackClient {
public:
    explicit LoopbackClient(std::uint16_t port) : fd_(ky::tools::connectToLoopback(port)) {
        timeval timeout{5, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }
    ~LoopbackClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    LoopbackClient(const LoopbackClient&) = delete;
    LoopbackClient& operator=(const LoopbackClient&) = delete;

    bool connected() const { return fd_ >= 0; }
    bool send(const std::string& bytes) {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }
    /// True when the host closes the connection within the receive timeout (it never sends anything).
    bool closedByHost() {
        char byte;
        ssize_t n = ::recv(fd_, &byte, 1, 0);
        return n == 0 || (n < 0 && errno == ECONNRESET);
    }

private:
    int fd_;
};

// What reaches the delegate, from the socket delegate queue's thread.
struct Deliveries {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> videoPayloads;

    std::shared_ptr<KYScreenShareHostDelegate> delegate() {
        auto d = std::make_shared<KYScreenShareHostDelegate>();
        d->onReceiveVideoFrameInfo = [this](const Value& m) {
            std::lock_guard<std::mutex> lock(mutex);
            videoPayloads.emplace_back(m[KYScreenShareVideoFrameDataKey].dataValue().view());
            changed.notify_all();
        };
        return d;
    }
    bool waitForVideo(std::size_t count) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, 5s, [&] { return videoPayloads.size() >= count; });
    }
    std::vector<std::string> video() {
        std::lock_guard<std::mutex> lock(mutex);
        return videoPayloads;
    }
};

class HostLoopbackTest : public ::testing::Test {
protected:
    static constexpr const char* kGroup = "group.ky.loopback";

    void SetUp() override {
        if (!Platform::linuxDefaults().socketMaker) GTEST_SKIP() << "this build has no real socket adapter";
        platform.emplace(Platform(Platform::linuxDefaults()));
        (*platform)->logSink = log;
        (*platform)->notificationCenter = notifications;
        (*platform)->settingsOpener = settings.opener();
        host = KYScreenShareHost::make();
        options->appGroup = kGroup;
        options->setDelegate(delegate);
        host->setupScreenshareOptions(options);
        post(KYRTCScreenShareBroadcastStartedNotification);
        port = static_cast<std::uint16_t>(store()->objectForKey(kSettingsPortKey).integerValue());
        ASSERT_NE(port, 0);
    }
    void TearDown() override {
        if (!host) return;
        // Closed on the socket queue: no read handler runs after this, so none can outlive the test.
        host->cleanup();
        // A framing may still be reading on the socket thread, logging through this test's platform.
        AsioLoop::shared().runSync([] {});
        // A callback that had just begun may hold the host a moment longer.
        std::weak_ptr<KYScreenShareHost> gone = host;
        host.reset();
        for (int i = 0; i < 500 && !gone.expired(); ++i) std::this_thread::sleep_for(1ms);
    }

    void post(const char* name) { notifications->postNotification(notificationName(name, kGroup)); }
    std::shared_ptr<MemorySettings> store() { return settings.open(std::string(kGroup)); }
    std::string token() { return store()->objectForKey(KYScreenShareTokenKey).stringValue(); }
    std::string video(const std::string& payload, const std::string& withToken) {
        return videoHeaderLine(payload.size(), withToken) + payload;
    }
    std::string audio(const std::string& payload) {
        Value header = makeAudioHeader(48000, payload.size());
        header.set(KYScreenShareTokenKey, token());
        return buildFrameMessage(header, Data::copy(payload)).bytes();
    }
    /// Pulls `n` bytes, trying for up to five seconds while they arrive.
    std::optional<std::string> pullWithin(std::int32_t n) {
        std::string out(static_cast<std::size_t>(n), '\0');
        for (auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;) {
            auto* bytes = reinterpret_cast<std::uint8_t*>(out.data());
            std::int32_t rate = 0, channels = 0;
            if (host->pullAudioData(&bytes, n, &rate, &channels)) return out;
            std::this_thread::sleep_for(2ms);
        }
        return std::nullopt;
    }

    std::shared_ptr<RecordingLog> log = std::make_shared<RecordingLog>();
    std::shared_ptr<SyncNotificationCenter> notifications = std::make_shared<SyncNotificationCenter>();
    MemorySettingsGroup settings;
    std::optional<ScopedPlatform> platform;
    Deliveries deliveries;
    std::shared_ptr<KYScreenShareHostDelegate> delegate = deliveries.delegate();
    std::shared_ptr<KYScreenShareHostOptions> options = std::make_shared<KYScreenShareHostOptions>();
    std::shared_ptr<KYScreenShareHost> host;
    std::uint16_t port = 0;
};

TEST_F(HostLoopbackTest, AClientWithTheTokenIsReadAndDispatched) {
    EXPECT_EQ(store()->objectForKey(kSettingsHostKey).stringValue(), "127.0.0.1");
    LoopbackClient client(port);
    ASSERT_TRUE(client.connected());
    const std::string frame(1382400, 'Y');  // a 1280 x 720 frame's worth, with CR LF inside
    ASSERT_TRUE(client.send(video("\r\nfirst\r\n!", token()) + audio("pcm!") + video(frame, token())));
    ASSERT_TRUE(deliveries.waitForVideo(2));
    EXPECT_EQ(deliveries.video()[0], "\r\nfirst\r\n!");
    EXPECT_EQ(deliveries.video()[1], frame);
    EXPECT_EQ(pullWithin(4), "pcm!");
}

TEST_F(HostLoopbackTest, APayloadThatCannotBeHadInMemoryIsDroppedWithOneLineAndReadingGoesOn) {
    LoopbackClient client(port);
    ASSERT_TRUE(client.connected());
    const std::string bytes = video(std::string(3000, 'D'), token()) + video("kept", token());
    {
        test::LargestAllocation bound(2000);  // a header line fits, the first payload does not
        ASSERT_TRUE(client.send(bytes));
        ASSERT_TRUE(deliveries.waitForVideo(1));
    }
    ASSERT_TRUE(client.send(video("after!", token())));
    ASSERT_TRUE(deliveries.waitForVideo(2));
    EXPECT_EQ(deliveries.video(), (std::vector<std::string>{"kept", "after!"}));
    EXPECT_EQ(log->count("No memory for a read of 3000 bytes, dropped"), 1u);
    EXPECT_FALSE(log->contains("wrong size")) << "the socket's line is the only one";
    EXPECT_EQ(host->statistics().videoFramesReceived, 2u);
    EXPECT_EQ(host->clientSocket().size(), 1u);
}

TEST_F(HostLoopbackTest, AClientWithAWrongOrNoTokenIsClosedAndNothingOfItIsDelivered) {
    for (const std::string& wrong : {std::string(), std::string(32, '0'), token().substr(1)}) {
        SCOPED_TRACE("token '" + wrong + "'");
        LoopbackClient stranger(port);
        ASSERT_TRUE(stranger.connected());
        ASSERT_TRUE(stranger.send(video("bad", wrong)));
        EXPECT_TRUE(stranger.closedByHost());
    }
    // Stored audio from a stranger would be pullable; a video would be delivered before the good one.
    LoopbackClient stranger(port);
    stranger.send(buildFrameMessage(makeAudioHeader(48000, 4), Data::copy("evil")).bytes());
    EXPECT_TRUE(stranger.closedByHost());
    LoopbackClient broadcaster(port);
    ASSERT_TRUE(broadcaster.send(video("good", token())));
    ASSERT_TRUE(deliveries.waitForVideo(1));
    EXPECT_EQ(deliveries.video(), std::vector<std::string>{"good"});
    // Read in order on one queue: the stranger's audio would have been stored before "good" arrived.
    std::uint8_t byte = 0, *out = &byte;
    EXPECT_FALSE(host->pullAudioData(&out, 1, nullptr, nullptr));
    // Each was refused by its first line, before it could displace anything.
    EXPECT_EQ(log->count("new connection refused (header without token), closing it"), 2u);
    EXPECT_EQ(log->count("new connection refused (wrong token), closing it"), 2u);
    EXPECT_EQ(host->statistics().peersRefusedMissingToken, 2u);
    EXPECT_EQ(host->statistics().peersRefusedWrongToken, 2u);
}

TEST_F(HostLoopbackTest, ASecondClientReplacesTheFirstOnceItsFirstLineCarriesTheToken) {
    LoopbackClient first(port);
    ASSERT_TRUE(first.send(video("one", token())));
    ASSERT_TRUE(deliveries.waitForVideo(1));
    LoopbackClient stranger(port);
    ASSERT_TRUE(stranger.send(video("bad", std::string(32, '0'))));
    EXPECT_TRUE(stranger.closedByHost());
    ASSERT_TRUE(first.send(video("one!", token())));
    ASSERT_TRUE(deliveries.waitForVideo(2)) << "the admitted broadcaster is untouched by the stranger";

    LoopbackClient second(port);
    ASSERT_TRUE(second.send(video("two", token())));
    EXPECT_TRUE(first.closedByHost());
    ASSERT_TRUE(deliveries.waitForVideo(3));
    EXPECT_EQ(deliveries.video().back(), "two");
    EXPECT_EQ(host->clientSocket().size(), 1u);
    EXPECT_EQ(host->statistics().connectionsAdmitted, 2u);
}

TEST_F(HostLoopbackTest, AConnectionThatSendsNoFirstLineIsClosedAfterItsTimeout) {
    LoopbackClient broadcaster(port);
    ASSERT_TRUE(broadcaster.send(video("one", token())));
    ASSERT_TRUE(deliveries.waitForVideo(1));
    LoopbackClient silent(port);
    ASSERT_TRUE(silent.send("{\"dataSize\":"));  // no whole line
    EXPECT_TRUE(silent.closedByHost()) << "within the receive timeout, past the first-line timeout";
    EXPECT_TRUE(eventually([&] { return host->statistics().peersRefusedSilent == 1; }));
    ASSERT_TRUE(broadcaster.send(video("two", token())));
    ASSERT_TRUE(deliveries.waitForVideo(2));
}

TEST_F(HostLoopbackTest, ABroadcasterThatGoesAwayIsReportedLostAfterTheGrace) {
    std::atomic<int> lost{0}, finished{0}, lostBeforeFinished{0};
    delegate->onBroadcastLost = [&] { ++lost; };
    delegate->onBroadcastFinished = [&] {
        lostBeforeFinished = lost.load();
        ++finished;
    };
    {
        LoopbackClient broadcaster(port);
        ASSERT_TRUE(broadcaster.send(video("one", token())));
        ASSERT_TRUE(deliveries.waitForVideo(1));
    }  // closed without the finished notification, as a killed extension's connection is
    EXPECT_TRUE(eventually([&] { return finished.load() == 1; }));
    EXPECT_EQ(lost.load(), 1);
    EXPECT_EQ(lostBeforeFinished.load(), 1) << "the loss is reported before the finish";
    EXPECT_FALSE(host->broadcastLive());
    EXPECT_TRUE(store()->objectForKey(KYScreenShareTokenKey).isNull());
    // The delegate hears of the finish before the listener closes, on the socket queue: waited for.
    EXPECT_TRUE(eventually([&] { return host->serverSocket() == nullptr; }));
}

// The finished notification can overtake the broadcaster's last frames on the socket: a delegate that
// waits for them in onBroadcastFinished gets them: the token admits them until it has returned.
TEST_F(HostLoopbackTest, FramesStillOnTheirWayWhenTheBroadcastFinishesReachADelegateThatWaitsForThem) {
    const std::string live = token();
    LoopbackClient broadcaster(port);
    ASSERT_TRUE(broadcaster.send(video("one", live)));
    ASSERT_TRUE(deliveries.waitForVideo(1));
    bool lastArrived = false;
    delegate->onBroadcastFinished = [&] {
        ASSERT_TRUE(broadcaster.send(video("last", live)));
        lastArrived = deliveries.waitForVideo(2);
    };
    post(KYRTCScreenShareBroadcastFinishedNotification);
    EXPECT_TRUE(lastArrived);
    EXPECT_EQ(deliveries.video(), (std::vector<std::string>{"one", "last"}));
    EXPECT_FALSE(log->contains("peer check failed")) << "the broadcaster's own frame was refused";
    EXPECT_EQ(host->statistics().messagesRefusedPeerCheck, 0u);
    EXPECT_TRUE(store()->objectForKey(KYScreenShareTokenKey).isNull());
}

TEST_F(HostLoopbackTest, AnAdmittedBroadcasterWhoseLaterHeaderFailsTheCheckIsClosedAndLost) {
    std::atomic<int> lost{0};
    delegate->onBroadcastLost = [&] { ++lost; };
    LoopbackClient broadcaster(port);
    ASSERT_TRUE(broadcaster.send(video("one", token())));
    ASSERT_TRUE(deliveries.waitForVideo(1));
    ASSERT_TRUE(broadcaster.send(video("bad", std::string(32, '0')) + video("late", token())));
    EXPECT_TRUE(broadcaster.closedByHost());
    EXPECT_TRUE(eventually([&] { return lost.load() == 1; }));
    EXPECT_EQ(deliveries.video(), std::vector<std::string>{"one"});
    EXPECT_EQ(log->count("peer check failed: wrong token, closing the connection"), 1u);
    EXPECT_FALSE(log->contains("broadcaster connection ended")) << "the refusal was logged twice";
    EXPECT_TRUE(host->clientSocket().empty());
}

TEST_F(HostLoopbackTest, AnOverlongHeaderLineIsSkippedWithinTheBound) {
    LoopbackClient client(port);
    ASSERT_TRUE(
        client.send(video("one", token()) + std::string(1 << 20, 'x') + "\r\n" + video("after!", token())));
    ASSERT_TRUE(deliveries.waitForVideo(2));
    EXPECT_EQ(deliveries.video(), (std::vector<std::string>{"one", "after!"}));
    EXPECT_TRUE(log->contains("header line longer than 16384 bytes"));
}

TEST_F(HostLoopbackTest, AnOverlongFirstLineIsRefused) {
    LoopbackClient client(port);
    ASSERT_TRUE(client.connected());
    // The host may close the connection once the bound is read, before the rest is taken: the send can
    // then fail, which is the refusal this test expects, not a fault.
    (void)client.send(std::string(1 << 20, 'x') + "\r\n" + video("after!", token()));
    EXPECT_TRUE(client.closedByHost());
    EXPECT_EQ(log->count("new connection refused (not a header), closing it"), 1u);
    EXPECT_TRUE(deliveries.video().empty());
}

TEST_F(HostLoopbackTest, FinishingWhileAudioStreamsClosesEverythingCleanly) {
    LoopbackClient client(port);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        const std::string block = audio(std::string(3840, 'a'));
        for (int i = 0; i < 5000 && !stop && client.send(block); ++i) std::this_thread::sleep_for(100us);
    });
    EXPECT_TRUE(pullWithin(3840));
    post(KYRTCScreenShareBroadcastFinishedNotification);
    EXPECT_EQ(host->serverSocket(), nullptr);
    EXPECT_TRUE(client.closedByHost());
    stop = true;
    writer.join();
    EXPECT_FALSE(host->pullAudioData(nullptr, 0, nullptr, nullptr));
    // The next broadcast listens again.
    post(KYRTCScreenShareBroadcastStartedNotification);
    auto next = static_cast<std::uint16_t>(store()->objectForKey(kSettingsPortKey).integerValue());
    LoopbackClient again(next);
    ASSERT_TRUE(again.send(video("next broadcast!", token())));
    ASSERT_TRUE(deliveries.waitForVideo(1));
}

}  // namespace
}  // namespace ky::test
