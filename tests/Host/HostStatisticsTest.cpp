// The host's statistics counted against what each test makes happen on the scripted connection.

#include <atomic>
#include <chrono>
#include <thread>

#include "Host/HostTestSupport.h"
#include "RURedOvarazEda/Host/KYLatencyWindow.h"
#include "RURedOvarazEda/Link/KYFrameMessageReader.h"
#include "Support/Eventually.h"

namespace ky::test {
namespace {

// There is no SetUp, so each test starts the host itself and can first replace a delegate
// callback, pull before a peer is connected, or accept a peer without admitting it.
class HostStatisticsTest : public HostFixture {
protected:
    /// A 2 x 2 video frame stamped `latencyMs` before the clock's reading now.
    std::string stampedFrame(double latencyMs) {
        Value info;
        info.set(KYScreenShareVideoFrameWidthKey, 2);
        info.set(KYScreenShareVideoFrameHeightKey, 2);
        // The timestamp is in milliseconds while the clock counts seconds: at 20 s a latency of 5
        // gives 20000 - 5 = 19995.
        info.set(KYScreenShareVideoFrameTimestampKey, clock->seconds.load() * 1000.0 - latencyMs);
        return message(makeVideoHeader(info, 6), "abcdef");
    }
};

TEST_F(HostStatisticsTest, FramesBlocksAndEveryByteReadAreCounted) {
    setUpAndStart();
    connect();
    const std::string video = videoMessage("abcdef"), audio = audioMessage(std::string(40, 'a'));
    send(video);
    send(audio);
    send(video);
    const KYScreenShareHostStatistics s = host->statistics();
    EXPECT_EQ(s.videoFramesReceived, 2u);
    EXPECT_EQ(s.audioBlocksReceived, 1u);
    // The line that admits the connection counts too, and so do the header lines: these are the
    // sizes of whole messages, not of payloads.
    EXPECT_EQ(s.bytesReceived, helloLine(token()).size() + 2 * video.size() + audio.size());
    EXPECT_EQ(s.connectionsAdmitted, 1u);
    EXPECT_EQ(s.messagesRefusedBadHeader + s.messagesRefusedBadSize + s.messagesRefusedPeerCheck, 0u);
}

TEST_F(HostStatisticsTest, DroppedMessagesAreCountedByTheirReason) {
    setUpAndStart();
    connect();
    send("[1]\r\n");                                             // no object
    send(message(Value(Value::Dictionary{}), ""));               // no dataSize
    send(std::string(kMaxHeaderLineLength + 10, 'x') + "\r\n");  // too long: one message, however many reads
    Value unfitting;
    unfitting.set(KYScreenShareFrameDataTypeKey, KYScreenShareVideoFrameKey);
    unfitting.set(KYScreenShareVideoFrameWidthKey, 2);
    unfitting.set(KYScreenShareVideoFrameHeightKey, 2);
    unfitting.set(KYScreenShareMediaFrameDataSizeKey, 7);  // 2 x 2 is 6 bytes
    // Only the head is sent. The host drops the message at its header, so the next bytes it reads
    // must already be a new header.
    send(std::string(buildFrameMessage(
                         [&] {
                             // With the right token in place the size is the only fault, so the
                             // message counts as a bad size and not as a failed peer check.
                             unfitting.set(KYScreenShareTokenKey, token());
                             return unfitting;
                         }(),
                         Data())
                         .head.view()));
    send(videoMessage("abcdef"));
    KYScreenShareHostStatistics s = host->statistics();
    EXPECT_EQ(s.messagesRefusedBadHeader, 3u);
    EXPECT_EQ(s.messagesRefusedBadSize, 1u);
    EXPECT_EQ(s.messagesRefusedPeerCheck, 0u);
    EXPECT_EQ(s.videoFramesReceived, 1u);

    send(videoHeaderLine(6, "not-the-token") + "abcdef");
    s = host->statistics();
    EXPECT_EQ(s.messagesRefusedPeerCheck, 1u);
    EXPECT_EQ(s.videoFramesReceived, 1u);
}

TEST_F(HostStatisticsTest, RefusedPeersAndALostBroadcastAreCounted) {
    setUpAndStart();
    // accept() leaves the connection undecided until its hello line comes. A wrong token and an
    // empty one are counted apart, and neither peer counts as admitted.
    accept();
    send(helloLine("wrong"));
    accept();
    send(helloLine(""));
    connect();
    connection->simulateDisconnect(Error::withDescription("ScriptedSocket", 57, "killed"));
    EXPECT_EQ(host->statistics().broadcastsLost, 0u) << "not before the grace";
    // A dropped connection is not a lost broadcast until the queue's time has moved on by the
    // grace. It then counts as both lost and finished.
    socketQueue()->advance(KYScreenShareHost::kLostBroadcastGrace);
    const KYScreenShareHostStatistics s = host->statistics();
    EXPECT_EQ(s.peersRefusedWrongToken, 1u);
    EXPECT_EQ(s.peersRefusedMissingToken, 1u);
    EXPECT_EQ(s.connectionsAdmitted, 1u);
    EXPECT_EQ(s.broadcastsStarted, 1u);
    EXPECT_EQ(s.broadcastsLost, 1u);
    EXPECT_EQ(s.broadcastsFinished, 1u);
}

TEST_F(HostStatisticsTest, PullsAreWholeOrShortAndTheRingsFillFollowsThem) {
    setUpAndStart();
    // This is the first of the two short pulls. The other comes after the 3840 stored bytes have
    // gone out in two whole pulls of 1920.
    EXPECT_FALSE(pull(1920));  // nothing stored yet
    connect();
    send(audioMessage(std::string(3840, 'a')));
    EXPECT_EQ(host->statistics().audioRingBytes, 3840u);
    EXPECT_TRUE(pull(1920));
    EXPECT_EQ(host->statistics().audioRingBytes, 1920u);
    EXPECT_TRUE(pull(1920));
    EXPECT_FALSE(pull(1920));
    const KYScreenShareHostStatistics s = host->statistics();
    EXPECT_EQ(s.audioPullsWhole, 2u);
    EXPECT_EQ(s.audioPullsShort, 2u);
    EXPECT_EQ(s.audioRingBytes, 0u);
}

TEST_F(HostStatisticsTest, LatencyIsFromTheFramesTimestampToTheDelegatesCallOverTheLastSeconds) {
    std::vector<double> seenAtCall;
    // Set before the host starts. The snapshot is read inside the callback, so statistics() has to
    // be callable from there.
    delegate->onReceiveVideoFrameInfo = [&](const Value&) {
        seenAtCall.push_back(host->statistics().latencyMaxMs);  // counted before the call
    };
    setUpAndStart();
    connect();
    // One frame for each latency from 1 to 100 ms makes the percentiles easy to name: 50 of the
    // 100 samples are at most 50 ms, 95 at most 95 ms.
    for (int ms = 1; ms <= 100; ++ms) send(stampedFrame(ms));
    ASSERT_EQ(seenAtCall.size(), 100u);
    EXPECT_NEAR(seenAtCall.front(), 1.0, 0.002);  // whole microseconds
    KYScreenShareHostStatistics s = host->statistics();
    EXPECT_EQ(s.latencySamples, 100u);
    // A percentile may be off by a sixteenth, here 50 / 16 = 3.125 ms, while the maximum is held
    // to 0.002 ms.
    EXPECT_NEAR(s.latencyP50Ms, 50, 50.0 / 16);
    EXPECT_NEAR(s.latencyP95Ms, 95, 95.0 / 16);
    EXPECT_NEAR(s.latencyP99Ms, 99, 99.0 / 16);
    EXPECT_NEAR(s.latencyMaxMs, 100, 0.002);
    EXPECT_EQ(s.latencyWindowSeconds, LatencyWindow::kSeconds);

    // Once the window has moved past them, the frames no longer count; a new one alone does.
    clock->seconds = clock->seconds.load() + LatencyWindow::kSeconds;
    EXPECT_EQ(host->statistics().latencySamples, 0u);
    send(stampedFrame(300));
    s = host->statistics();
    EXPECT_EQ(s.latencySamples, 1u);
    EXPECT_NEAR(s.latencyMaxMs, 300, 0.002);
    EXPECT_NEAR(s.latencyP50Ms, 300, 300.0 / 16);
    // The frame total does not follow the window: 100 earlier frames and this one, though only one
    // latency sample is left.
    EXPECT_EQ(s.videoFramesReceived, 101u);
}

TEST_F(HostStatisticsTest, ASnapshotReadOnAnotherThreadWhileFramesStreamSeesCountsOnlyGrow) {
    setUpAndStart();
    connect();
    constexpr int kFrames = 300;
    std::atomic<bool> done{false}, started{false};
    // Plain counters are enough: only the reader thread changes them, and the test looks at them
    // after join().
    std::uint64_t reads = 0, wentBack = 0;
    std::thread reader([&] {
        std::uint64_t last = 0;
        // The time limit ends the reader's loop even if done is not set.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        started = true;
        while (!done.load() && std::chrono::steady_clock::now() < deadline) {
            const KYScreenShareHostStatistics s = host->statistics();
            // Counts are read one by one, not as a set; each one alone never goes back.
            if (s.videoFramesReceived < last) ++wentBack;
            last = s.videoFramesReceived;
            ++reads;
        }
    });
    ASSERT_TRUE(eventually([&] { return started.load(); }));  // reading overlaps the frames
    for (int i = 0; i < kFrames; ++i) send(stampedFrame(i % 40));
    done = true;
    reader.join();
    EXPECT_GT(reads, 0u);
    EXPECT_EQ(wentBack, 0u);
    EXPECT_EQ(host->statistics().videoFramesReceived, static_cast<std::uint64_t>(kFrames));
    // The test does not move the clock, so all 300 samples are still inside the window.
    EXPECT_EQ(host->statistics().latencySamples, static_cast<std::uint64_t>(kFrames));
}

}  // namespace
}  // namespace ky::test
