/*
 * Drives the process-wide sample handler against fake notifications, settings, sockets and log,
 * playing both the broadcast extension that calls it and the host app that signals it. Tests of
 * plain forwarding install a recording broadcaster, while the others let a start create the real
 * one and watch what it posts and dials. The usual path is a start, a published port, the host's
 * did-start signal that makes a socket, and then a stop from the host or the extension. Because
 * the handler is shared by all tests, each one has to leave it empty for the next.
 */
#include "RURedOvarazEda/Broadcast/KYScreenShareSampleHandler.h"

#include <gtest/gtest.h>

#include "RURedOvarazEda/Broadcast/KYScreenShareBroadcaster.h"
#include "RURedOvarazEda/Link/KYScreenShareKeys.h"
#include "RURedOvarazEda/Link/KYScreenShareNotifications.h"
#include "Support/FakePlatformFixture.h"

namespace ky::test {
namespace {

constexpr const char* kGroup = "group.test.handler";
// Both the key looked up in the localisation table and the text delivered when the table has no
// entry for it.
constexpr const char* kEndedKey = "屏幕共享已结束。";

// A notification's name as the broadcasts of kGroup post and observe it.
std::string scoped(const char* name) {
    return notificationName(name, std::string(kGroup));
}

// Records which operations the handler called, and on which sample buffer.
class RecordingBroadcaster final : public KYScreenShareBroadcasterProtocol {
public:
    void broadcastPaused() override { calls.emplace_back("paused"); }
    void broadcastResumed() override { calls.emplace_back("resumed"); }
    void broadcastFinished() override { calls.emplace_back("finished"); }
    void sendVideoSampleBuffer(const SampleBuffer& s) override { record("video", s); }
    void sendAudioAppSampleBuffer(const SampleBuffer& s) override { record("app", s); }
    void sendAudioMicSampleBuffer(const SampleBuffer& s) override { record("mic", s); }
    void hostPrepareToStart() override { calls.emplace_back("hostPrepareToStart"); }
    // Returns whatever the test put into reported, so a value read through the handler shows which
    // broadcaster it asked.
    KYScreenShareBroadcasterStatistics statistics() const override { return reported; }

    std::vector<std::string> calls;
    KYScreenShareBroadcasterStatistics reported;
    // Addresses, not copies, so a test can check that the very same buffer arrived. They are valid
    // only while the test's sample lives.
    std::vector<const SampleBuffer*> buffers;

private:
    void record(const char* call, const SampleBuffer& s) {
        calls.emplace_back(call);
        buffers.push_back(&s);
    }
};

// The shared instance outlives every test: each one leaves it without broadcaster, observers or handler.
class SampleHandlerTest : public FakePlatformFixture {
protected:
    // Finishing comes first because it takes the host observers off the notification centre. The
    // finish callback is dropped last; it usually captures locals of the test body, which are gone
    // by now, and broadcastFinished does not call it.
    void TearDown() override {
        handler->broadcastFinished();
        handler->setBroadcaster(nullptr);
        handler->setFinishBroadcastHandler(nullptr);
    }

    // Null when no broadcaster is set or when it is a RecordingBroadcaster, so this suits only
    // tests that let a start create the broadcaster. The result shares ownership: holding on to it
    // would keep a replaced broadcaster alive.
    std::shared_ptr<KYScreenShareBroadcaster> current() {
        return std::dynamic_pointer_cast<KYScreenShareBroadcaster>(handler->broadcaster());
    }

    // Plays the host's part by writing its address and port into the group's settings. Only a
    // broadcast started with groupOptions() looks there, and a later call overwrites the port for
    // the next dial.
    void publishPort(int port) {
        auto store = settings.open(std::string(kGroup));
        store->setValue("127.0.0.1", kSettingsHostKey);
        store->setValue(port, kSettingsPortKey);
    }

    // Matches the full name, so a scoped notification and the bare one of the same kind are
    // counted apart.
    std::size_t postedCount(const std::string& name) const {
        auto posted = notifications->posted();
        return static_cast<std::size_t>(std::count(posted.begin(), posted.end(), name));
    }

    std::shared_ptr<KYScreenShareBroadcasterOptions> groupOptions() {
        auto options = std::make_shared<KYScreenShareBroadcasterOptions>();
        options->appGroup = kGroup;
        return options;
    }

    // Fetched again for each test, yet always the same object, so state left behind by one test
    // would show up in the next.
    std::shared_ptr<KYScreenShareSampleHandler> handler = KYScreenShareSampleHandler::sharedInstance();
};

TEST_F(SampleHandlerTest, SharedInstanceIsOnePerProcess) {
    EXPECT_EQ(KYScreenShareSampleHandler::sharedInstance(), handler);
}

TEST_F(SampleHandlerTest, RoutesTypesOneToThreeAndIgnoresEveryOtherType) {
    auto recorder = std::make_shared<RecordingBroadcaster>();
    handler->setBroadcaster(recorder);
    const SampleBuffer sample;
    // Seven samples may leave only three calls. The values around the range, a negative one and
    // one beyond 32 bits must be dropped without reaching the broadcaster.
    for (std::int64_t type : std::initializer_list<std::int64_t>{0, 1, 2, 3, 4, -1, 1LL << 40})
        handler->processSampleBuffer(sample, type);
    EXPECT_EQ(recorder->calls, (std::vector<std::string>{"video", "app", "mic"}));
    for (const SampleBuffer* passed : recorder->buffers) EXPECT_EQ(passed, &sample);  // passed on, not copied
}

TEST_F(SampleHandlerTest, PauseAndResumeAreRelayedAndNothingElse) {
    auto recorder = std::make_shared<RecordingBroadcaster>();
    handler->setBroadcaster(recorder);
    handler->broadcastPaused();
    handler->broadcastResumed();
    EXPECT_EQ(recorder->calls, (std::vector<std::string>{"paused", "resumed"}));
    // The recorder posts nothing itself, so any notification here would have come from the
    // handler.
    EXPECT_TRUE(notifications->posted().empty());
}

TEST_F(SampleHandlerTest, StatisticsAreTheCurrentBroadcastersAndZeroBeforeAnyStart) {
    // Set explicitly, since a missing broadcaster is the case under test: the handler must then
    // answer with zeroed statistics.
    handler->setBroadcaster(nullptr);
    EXPECT_EQ(handler->statistics().framesOffered, 0u);
    auto recorder = std::make_shared<RecordingBroadcaster>();
    recorder->reported.framesOffered = 7;
    recorder->reported.connectionState = KYScreenShareBroadcasterConnectionState::Connected;
    handler->setBroadcaster(recorder);
    EXPECT_EQ(handler->statistics().framesOffered, 7u);
    EXPECT_EQ(handler->statistics().connectionState, KYScreenShareBroadcasterConnectionState::Connected);
}

TEST_F(SampleHandlerTest, WithoutABroadcasterEverythingIsIgnored) {
    const SampleBuffer sample;
    for (std::int64_t type = 0; type <= 4; ++type) handler->processSampleBuffer(sample, type);
    handler->broadcastPaused();
    handler->broadcastResumed();
    // With no broadcaster in place the host's signal has nothing to dial with, so no socket may be
    // made, and even the finish below stays silent.
    handler->hostPostDidStartScreenShareNotification(nullptr);
    handler->broadcastFinished();
    EXPECT_EQ(handler->broadcaster(), nullptr);
    EXPECT_TRUE(notifications->posted().empty());
    EXPECT_TRUE(sockets.made.empty());
    EXPECT_TRUE(log->lines().empty());
}

TEST_F(SampleHandlerTest, StartWithoutOptionsMakesABroadcasterWithTheDefaultsAndObservesTheHost) {
    handler->broadcastStartedWithSetupInfo(nullptr);
    auto b = current();
    ASSERT_NE(b, nullptr);
    ASSERT_NE(b->options(), nullptr);
    EXPECT_EQ(b->options()->frameRate(), 30u);
    EXPECT_EQ(b->desiredSampleRate(), 44100);
    EXPECT_FALSE(b->needAudioSampleBuffer());
    EXPECT_FALSE(b->options()->enableDebug());
    EXPECT_EQ(b->options()->targetFrameSize().width, 0);
    EXPECT_EQ(b->options()->targetFrameSize().height, 0);
    // Without options there is no app group: the log shows it as (null), and the notifications
    // below are posted and observed under their bare, unscoped names.
    EXPECT_EQ(log->count("appgroup : (null)"), 1u);
    EXPECT_EQ(notifications->posted(),
              std::vector<std::string>{KYRTCScreenShareBroadcastStartedNotification});
    EXPECT_EQ(notifications->observerCount(KYRTCScreenShareHostRequestStopNotification), 1u);
    EXPECT_EQ(notifications->observerCount(KYRTCScreenShareHostDidStartNotification), 1u);
}

TEST_F(SampleHandlerTest, ANewStartReplacesTheBroadcasterAndObservesOnce) {
    handler->broadcastStartedWithSetupInfo(groupOptions());
    // A weak pointer, so the test itself does not keep the first broadcaster alive. It expires
    // only if the handler lets go of it on the second start.
    std::weak_ptr<KYScreenShareBroadcaster> first = current();
    handler->broadcastStartedWithSetupInfo(groupOptions());
    EXPECT_TRUE(first.expired());
    EXPECT_NE(current(), nullptr);
    // Each start announces itself, but the observers must not pile up: with two of them, one host
    // signal would be handled twice.
    EXPECT_EQ(postedCount(scoped(KYRTCScreenShareBroadcastStartedNotification)), 2u);
    EXPECT_EQ(notifications->observerCount(scoped(KYRTCScreenShareHostDidStartNotification)), 1u);
}

TEST_F(SampleHandlerTest, HostDidStartDialsWhileUnconnectedAgainAfterADisconnectAndAfterAFinish) {
    handler->broadcastStartedWithSetupInfo(groupOptions());
    // A signal that comes before the port is published makes no socket and does no lasting harm,
    // as the next signal dials normally.
    notifications->postNotification(scoped(KYRTCScreenShareHostDidStartNotification));
    EXPECT_TRUE(sockets.made.empty());  // nothing published yet

    publishPort(50123);
    notifications->postNotification(scoped(KYRTCScreenShareHostDidStartNotification));
    ASSERT_EQ(sockets.made.size(), 1u);
    EXPECT_EQ(sockets.last()->connectedPort, 50123);
    sockets.last()->simulateConnected();
    notifications->postNotification(scoped(KYRTCScreenShareHostDidStartNotification));
    EXPECT_EQ(sockets.made.size(), 1u);  // connected: the signal changes nothing

    // The ended connection leaves, so the host's next answer dials again.
    sockets.last()->simulateDisconnect(Error::withDescription("ScriptedSocket", 61, "refused"));
    notifications->postNotification(scoped(KYRTCScreenShareHostDidStartNotification));
    ASSERT_EQ(sockets.made.size(), 2u);
    EXPECT_EQ(sockets.last()->connectedPort, 50123);

    // A stop from the host finishes the broadcaster but leaves the observers on, so the same
    // broadcaster can dial again. The new port shows that the settings are read at each dial and
    // not remembered from the first.
    notifications->postNotification(scoped(KYRTCScreenShareHostRequestStopNotification));
    publishPort(50124);
    notifications->postNotification(scoped(KYRTCScreenShareHostDidStartNotification));
    ASSERT_EQ(sockets.made.size(), 3u);
    EXPECT_EQ(sockets.last()->connectedPort, 50124);
}

// A host that answers the started notification before its post has even returned (here synchronously,
// on the poster's thread; between processes, faster than the observer could be added afterwards).
void answerAtOnce(NotificationCenter& center, void*, const std::string&, const void*, const Value*) {
    // Runs inside the handler's own post of the started notification. The handler must therefore
    // have its observers added and the new broadcaster in place before it posts, or this answer is
    // lost or goes to the old broadcaster.
    center.postNotification(scoped(KYRTCScreenShareHostDidStartNotification));
}

TEST_F(SampleHandlerTest, AHostThatAnswersAtOnceIsHeardAndTheNewBroadcasterConnects) {
    handler->broadcastStartedWithSetupInfo(groupOptions());
    // Finishing also removes the observers, so the start below has to add them again before it
    // posts.
    handler->broadcastFinished();  // a finished broadcaster in place, as between two broadcasts
    std::weak_ptr<KYScreenShareBroadcaster> previous = current();
    publishPort(50125);
    // Only its address matters, as the observer's identity. It is a local, so the observer is
    // removed before the test ends.
    int host = 0;
    notifications->addObserver(&host, answerAtOnce, scoped(KYRTCScreenShareBroadcastStartedNotification));
    handler->broadcastStartedWithSetupInfo(groupOptions());
    notifications->removeEveryObserver(&host);

    EXPECT_TRUE(previous.expired());
    ASSERT_EQ(sockets.made.size(), 1u);  // the new broadcaster's; the finished one dialled nothing
    EXPECT_EQ(sockets.last()->connectedPort, 50125);
    // Ties the one socket to the new broadcaster; the count alone would not tell which of the two
    // had dialled.
    EXPECT_EQ(current()->serverSocket(), sockets.last());
    notifications->postNotification(scoped(KYRTCScreenShareHostDidStartNotification));
    EXPECT_EQ(sockets.made.size(), 1u);  // later signals go to the broadcaster in place, which has a socket
}

TEST_F(SampleHandlerTest, DebugModeConnectsAtOnceAndTheHostsSignalChangesNothing) {
    auto options = groupOptions();
    options->setEnableDebug(true);
    // Published only to be ignored: debug mode dials the fixed port 8982 on the local machine and
    // does not wait for a host signal.
    publishPort(50123);
    handler->broadcastStartedWithSetupInfo(options);
    ASSERT_EQ(sockets.made.size(), 1u);
    EXPECT_EQ(sockets.last()->connectedHost, "127.0.0.1");
    EXPECT_EQ(sockets.last()->connectedPort, 8982);
    notifications->postNotification(scoped(KYRTCScreenShareHostDidStartNotification));
    EXPECT_EQ(sockets.made.size(), 1u);
}

TEST_F(SampleHandlerTest, HostStopFinishesTheBroadcasterKeepsObservingAndTellsTheExtension) {
    std::vector<Error> told;
    handler->setFinishBroadcastHandler([&](const Error& e) { told.push_back(e); });
    handler->broadcastStartedWithSetupInfo(groupOptions());
    publishPort(50123);
    notifications->postNotification(scoped(KYRTCScreenShareHostDidStartNotification));
    ASSERT_EQ(sockets.made.size(), 1u);
    // Keeps the socket reachable for the checks below, since the broadcaster drops its own
    // reference when it finishes.
    auto socket = sockets.last();
    socket->simulateConnected();

    // One signal has two effects: the broadcaster disconnects and posts its finished notification,
    // and the extension is handed an error whose only entry is the reason to show.
    notifications->postNotification(scoped(KYRTCScreenShareHostRequestStopNotification));
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].domain, "KYScreenShareSampleHandler");
    EXPECT_EQ(told[0].code, 0);
    EXPECT_EQ(told[0].userInfo.dictionaryValue().size(), 1u);
    EXPECT_EQ(told[0].userInfo[kLocalizedFailureReasonErrorKey].stringValue(), kEndedKey);
    EXPECT_EQ(log->count("finishBroadcastWithError:" + told[0].description()), 1u);
    EXPECT_EQ(postedCount(scoped(KYRTCScreenShareBroadcastFinishedNotification)), 1u);
    EXPECT_EQ(socket->disconnectCalls, 1);
    EXPECT_EQ(current()->serverSocket(), nullptr);
    // Unlike broadcastFinished, a stop from the host leaves both observers registered.
    EXPECT_EQ(notifications->observerCount(scoped(KYRTCScreenShareHostRequestStopNotification)), 1u);
    EXPECT_EQ(notifications->observerCount(scoped(KYRTCScreenShareHostDidStartNotification)), 1u);

    handler->broadcastFinished();  // the extension's own finish follows
    // A second finish posts again, but the socket is already gone, so the disconnect count stays
    // at 1.
    EXPECT_EQ(postedCount(scoped(KYRTCScreenShareBroadcastFinishedNotification)), 2u);
    EXPECT_EQ(socket->disconnectCalls, 1);
    EXPECT_EQ(notifications->observerCount(scoped(KYRTCScreenShareHostRequestStopNotification)), 0u);
    EXPECT_EQ(notifications->observerCount(scoped(KYRTCScreenShareHostDidStartNotification)), 0u);
    EXPECT_NE(current(), nullptr);  // the finished broadcaster stays until the next start

    // Nobody observes any longer, so this stop neither calls the extension again nor posts a third
    // finished notification.
    notifications->postNotification(scoped(KYRTCScreenShareHostRequestStopNotification));
    EXPECT_EQ(told.size(), 1u);
    EXPECT_EQ(postedCount(scoped(KYRTCScreenShareBroadcastFinishedNotification)), 2u);
}

TEST_F(SampleHandlerTest, StopReasonComesThroughTheAppsLocalisation) {
    // With an entry for the key, the error must carry the translated text in place of the key
    // itself.
    localization->table[kEndedKey] = "Screen sharing has ended.";
    std::optional<Error> told;
    handler->setFinishBroadcastHandler([&](const Error& e) { told = e; });
    handler->broadcastStartedWithSetupInfo(nullptr);
    // The bare name, because a start without options has no group to scope it with.
    notifications->postNotification(KYRTCScreenShareHostRequestStopNotification);
    ASSERT_TRUE(told);
    EXPECT_EQ(told->userInfo[kLocalizedFailureReasonErrorKey].stringValue(), "Screen sharing has ended.");
}

TEST_F(SampleHandlerTest, BeforeIOS11BothHostSignalsAreIgnored) {
    systemVersion->atLeast11 = false;
    bool told = false;
    handler->setFinishBroadcastHandler([&](const Error&) { told = true; });
    handler->broadcastStartedWithSetupInfo(groupOptions());
    // With a port published, a did-start signal would normally dial, so the absence of a socket
    // comes from the version check alone.
    publishPort(50123);
    notifications->postNotification(scoped(KYRTCScreenShareHostDidStartNotification));
    notifications->postNotification(scoped(KYRTCScreenShareHostRequestStopNotification));
    EXPECT_TRUE(sockets.made.empty());
    EXPECT_FALSE(told);
    EXPECT_EQ(postedCount(scoped(KYRTCScreenShareBroadcastFinishedNotification)), 0u);
}

TEST_F(SampleHandlerTest, FinishWithErrorFromTheExtensionFinishesAndPassesTheErrorOn) {
    auto recorder = std::make_shared<RecordingBroadcaster>();
    handler->setBroadcaster(recorder);
    std::vector<std::string> order;
    handler->setFinishBroadcastHandler([&](const Error& e) {
        // Notes how far the broadcaster had got when the callback ran, which proves that it is
        // finished before the extension is told. The empty case is split off because back() needs
        // at least one call.
        order.push_back(recorder->calls.empty() ? "told first" : "told after " + recorder->calls.back());
        EXPECT_EQ(e.code, 42);
    });
    const Error error = Error::withDescription("Extension", 42, "user stopped");
    // Here the caller supplies the error, so its own code 42 must reach the callback, not the
    // handler's code 0 used when the host stops.
    handler->finishBroadcastWithError(error);
    EXPECT_EQ(recorder->calls, std::vector<std::string>{"finished"});
    EXPECT_EQ(order, std::vector<std::string>{"told after finished"});
    EXPECT_EQ(log->count("finishBroadcastWithError:" + error.description()), 1u);
}

}  // namespace
}  // namespace ky::test
