// Which broadcast the host follows when two broadcasters of one app group reach it, and how it tells a
// quiet broadcaster from a stopped one: with the in-process notification center, settings and sockets.

#include <gtest/gtest.h>

#include "Host/HostTestSupport.h"
#include "RURedOvarazEda/Link/KYBroadcastIdentity.h"

namespace ky::test {
namespace {

// Plays two broadcasters of one app group against a started host and checks which connection the
// host keeps and whose lifecycle notifications it passes on. SetUp starts a broadcast, connectAs
// opens a connection whose hello carries an identity and the current token, and held asks whether
// the host still lists that socket. Later sends go to the connection opened last. The liveness
// tests move fake time with wait, so silence is measured without sleeping.
class HostFollowTest : public HostFixture {
protected:
    void SetUp() override {
        // Losses go into the same list as the other lifecycle events, so a test can check that
        // lost falls between started and finished.
        delegate->onBroadcastLost = [this] { record.events.push_back("lost"); };
        setUpAndStart();
    }

    /// A broadcaster's connection opening with its hello, which names `identity`.
    std::shared_ptr<ScriptedSocket> connectAs(const BroadcastIdentity& identity) {
        accept();
        Value hello = makeHelloHeader();
        identity.addTo(hello);
        // The hello is the connection's first line, and the host refuses a first header without
        // the current token, so the identity alone would not get the socket admitted.
        hello.set(KYScreenShareTokenKey, token());
        send(buildFrameMessage(hello, Data()).bytes());
        return connection;
    }
    bool held(const std::shared_ptr<ScriptedSocket>& socket) const {
        for (const auto& c : host->clientSocket())
            if (c == socket) return true;
        return false;
    }
    // Adds the broadcast's id to the name and group, so two broadcasters of one group post under
    // different names, whereas scoped gives the group-wide one.
    std::string own(const char* name, const BroadcastIdentity& identity) const {
        return broadcastNotificationName(name, options->appGroup, identity.id);
    }
    void postOwn(const char* name, const BroadcastIdentity& identity) {
        notifications->postNotification(own(name, identity));
    }
    std::size_t postedCount(const std::string& name) const {
        auto posted = notifications->posted();
        return static_cast<std::size_t>(std::count(posted.begin(), posted.end(), name));
    }
    /// Moves the media clock and the socket queue's time on together.
    void wait(double seconds) {
        for (double waited = 0; waited < seconds; waited += 0.5) {
            // The clock moves before the queue, so a timer that falls due in this step reads the
            // new time. wait(2.5) makes five such steps.
            clock->seconds = clock->seconds.load() + 0.5;
            socketQueue()->advance(0.5);
        }
    }

    const BroadcastIdentity older{"00000000000000aa", 10};
    const BroadcastIdentity newer{"00000000000000bb", 20};
};

TEST_F(HostFollowTest, ANewerBroadcastTakesOverOnceAndTheOlderIsAskedToStopAndRefused) {
    auto first = connectAs(older);
    ASSERT_TRUE(held(first));
    auto second = connectAs(newer);
    EXPECT_TRUE(held(second));
    EXPECT_FALSE(held(first));
    EXPECT_EQ(postedCount(own(KYRTCScreenShareHostRequestStopNotification, older)), 1u);
    EXPECT_EQ(postedCount(scoped(KYRTCScreenShareHostRequestStopNotification)), 0u)
        << "only the older broadcaster is asked";

    // The older one dials again, as a broadcaster that lost its connection does: no flap.
    auto again = connectAs(older);
    EXPECT_FALSE(held(again));
    EXPECT_TRUE(held(second));
    const KYScreenShareHostStatistics s = host->statistics();
    // One takeover, when the newer arrived; two admissions, first and second; one refusal, the
    // older's second dial.
    EXPECT_EQ(s.broadcastsTakenOver, 1u);
    EXPECT_EQ(s.peersRefusedSuperseded, 1u);
    EXPECT_EQ(s.connectionsAdmitted, 2u);
}

TEST_F(HostFollowTest, AnOlderBroadcastNeverDisplacesTheOneFollowed) {
    auto first = connectAs(newer);
    auto second = connectAs(older);
    EXPECT_TRUE(held(first));
    EXPECT_FALSE(held(second));
    EXPECT_EQ(host->statistics().broadcastsTakenOver, 0u);
}

TEST_F(HostFollowTest, OnlyTheFollowedBroadcastsOwnLifecycleReachesTheDelegate) {
    connectAs(newer);
    record.events.clear();
    // Another broadcaster of the group: its group-wide and its own notifications change nothing here.
    post(KYRTCScreenShareBroadcastPausedNotification);
    postOwn(KYRTCScreenShareBroadcastPausedNotification, older);
    post(KYRTCScreenShareBroadcastFinishedNotification);
    postOwn(KYRTCScreenShareBroadcastFinishedNotification, older);
    EXPECT_TRUE(record.events.empty());
    EXPECT_TRUE(host->broadcastLive());

    postOwn(KYRTCScreenShareBroadcastPausedNotification, newer);
    postOwn(KYRTCScreenShareBroadcastResumedNotification, newer);
    postOwn(KYRTCScreenShareBroadcastFinishedNotification, newer);
    EXPECT_EQ(record.events, (std::vector<std::string>{"paused", "resumed", "finished"}));
    EXPECT_FALSE(host->broadcastLive());
}

TEST_F(HostFollowTest, AfterATakeOverTheOlderBroadcastsFinishLeavesTheNewerStreaming) {
    connectAs(older);
    auto second = connectAs(newer);
    record.events.clear();
    post(KYRTCScreenShareBroadcastFinishedNotification);
    postOwn(KYRTCScreenShareBroadcastFinishedNotification, older);
    EXPECT_TRUE(record.events.empty());
    EXPECT_TRUE(held(second));
    // This goes out on the newer's connection, the last one opened; its delivery shows that the
    // token still holds after the older's finish.
    send(videoMessage("abcd"));
    EXPECT_EQ(record.videoInfos.size(), 1u);
}

TEST_F(HostFollowTest, WithNoBroadcastFollowedTheGroupsNotificationsAreHeeded) {
    // No connection has sent a hello, so there is no identity to follow and the group-wide names
    // count. The started event comes from SetUp.
    post(KYRTCScreenShareBroadcastPausedNotification);
    post(KYRTCScreenShareBroadcastFinishedNotification);
    EXPECT_EQ(record.events, (std::vector<std::string>{"started", "paused", "finished"}));
}

// ---- liveness ---------------------------------------------------------------------------------------

TEST_F(HostFollowTest, ABroadcasterSilentForThreeSecondsIsCutOffAndReportedLost) {
    auto c = connectAs(newer);
    wait(2.5);
    EXPECT_TRUE(held(c));
    send(message(makeKeepaliveHeader(), ""));  // a keepalive: alive, and nothing for the delegate
    EXPECT_TRUE(record.videoInfos.empty());
    // The keepalive came at 2.5 seconds, so at 5 the silence is again 2.5, although the hello is 5
    // seconds old. One more second makes it 3.5, past the limit of three.
    wait(2.5);
    EXPECT_TRUE(held(c)) << "the keepalive counted";
    wait(1);
    EXPECT_FALSE(held(c));
    EXPECT_EQ(c->state, ScriptedSocket::State::Disconnected);
    EXPECT_EQ(record.events, (std::vector<std::string>{"started", "lost", "finished"}));
    const KYScreenShareHostStatistics s = host->statistics();
    EXPECT_EQ(s.broadcastersSilent, 1u);
    EXPECT_EQ(s.broadcastsLost, 1u);
}

TEST_F(HostFollowTest, APausedBroadcasterMayBeSilentAndItsSilenceCountsFromItsResume) {
    auto c = connectAs(newer);
    postOwn(KYRTCScreenShareBroadcastPausedNotification, newer);
    wait(10);
    EXPECT_TRUE(held(c));
    postOwn(KYRTCScreenShareBroadcastResumedNotification, newer);
    // 12.5 seconds after the hello but 2.5 after the resume, so the connection stays; the next
    // second brings the count to 3.5 and ends it.
    wait(2.5);
    EXPECT_TRUE(held(c));
    wait(1);
    EXPECT_FALSE(held(c));
    EXPECT_EQ(host->statistics().broadcastersSilent, 1u);
}

}  // namespace
}  // namespace ky::test
