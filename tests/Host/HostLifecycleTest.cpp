// The host's lifecycle with the in-process notification center and settings.

#include <gtest/gtest.h>

#include <thread>
#include <type_traits>

#include "Host/HostTestSupport.h"

namespace ky::test {
namespace {

// Records, at the moment the host-did-start notification is posted, what the settings hold.
struct DidStartWatch {
    // The store the host under test publishes to; it is read inside the callback, because a later
    // look could not tell whether the values were written before or after the post.
    std::shared_ptr<MemorySettings> store;
    // Points at the list the delegate's callbacks also write to, which puts the post and the
    // delegate's events in one order.
    std::vector<std::string>* events = nullptr;
    // One snapshot for each host-did-start heard, so its size also counts the announcements made
    // under the watched group.
    std::vector<Value> published;

    // Static because the notification center takes a plain function and an untyped observer
    // pointer, which is cast back here. The pointer must therefore be the address of a live
    // DidStartWatch for as long as it is registered.
    static void callback(NotificationCenter&, void* observer, const std::string&, const void*, const Value*) {
        auto* self = static_cast<DidStartWatch*>(observer);
        self->events->push_back("host-did-start");
        Value snapshot;
        // A key the settings do not hold reads as null and is kept as null, so a test can tell a
        // host that was not published from one with a value.
        for (const char* key : {KYScreenShareTokenKey, kSettingsHostKey, kSettingsPortKey})
            snapshot.set(key, self->store->objectForKey(key));
        self->published.push_back(snapshot);
    }
};

// Unlike a fixture that starts the host in SetUp, this one installs just the watch and the socket
// maker. Each test calls setUp itself, after it has arranged whatever must be in place first, such
// as debug mode, a failing listener or a store that is not shared.
class HostLifecycleTest : public HostFixture {
protected:
    void SetUp() override {
        watch.store = store();
        watch.events = &record.events;
        // Registered for the name scoped to kGroup, so a host set up with another group or with
        // none adds nothing to the watch or to its events.
        notifications->addObserver(&watch, &DidStartWatch::callback,
                                   notificationName(KYRTCScreenShareHostDidStartNotification, kGroup));
        // Each socket made gets its own system-chosen port, as a real listener would.
        platform->socketMaker = [this](std::weak_ptr<AsyncSocketDelegate> d,
                                       SerialQueuePtr q) -> AsyncSocketPtr {
            auto socket =
                std::static_pointer_cast<ScriptedSocket>(sockets.maker()(std::move(d), std::move(q)));
            // The maker has already added this socket to made, so the count includes it: the first
            // gets port 50001 and the second 50002. Tests use the number to tell which listener's
            // address was published.
            socket->systemChosenPort = static_cast<std::uint16_t>(50000 + sockets.made.size());
            // The exchange hands the error to one socket and clears it, so a listener made later
            // opens normally.
            if (failNextListen) socket->failNextListen = std::exchange(failNextListen, std::nullopt);
            return socket;
        };
    }
    // The center keeps a raw pointer to watch, and members of this class are destroyed before
    // those of the base fixture. Without the removal, a post during the rest of the teardown could
    // reach a dead object.
    void TearDown() override { notifications->removeEveryObserver(&watch); }

    // Hands the current delegate and group to the shared options object, then sets up the host.
    // Changes to delegate or to the debug flag must come before the call; calling it again sets up
    // the same host a second time.
    void setUp(const std::optional<std::string>& group = std::string(kGroup)) {
        options->appGroup = group;
        options->setDelegate(delegate);
        host->setupScreenshareOptions(options);
    }
    std::size_t postedCount(const char* name) const {
        // The list is copied once so that begin and end belong to the same vector. The name passed
        // in is the bare one; scoped adds the group here.
        auto posted = notifications->posted();
        return static_cast<std::size_t>(std::count(posted.begin(), posted.end(), scoped(name)));
    }

    DidStartWatch watch;
    std::optional<Error> failNextListen;
};

TEST_F(HostLifecycleTest, SetupObservesEverythingAndListensOnASystemChosenPort) {
    setUp();
    EXPECT_EQ(log->count("Host App Group: group.ky.test"), 1u);
    for (const char* name :
         {KYRTCScreenShareBroadcastStartedNotification, KYRTCScreenShareBroadcastFinishedNotification,
          KYRTCScreenShareBroadcastPausedNotification, KYRTCScreenShareBroadcastResumedNotification})
        EXPECT_EQ(notifications->observerCount(scoped(name)), 1u) << name;
    // One observation for each of the two frame keys, video and app audio, whose changes are
    // passed to the delegate.
    EXPECT_EQ(store()->observerCount(), 2u);
    EXPECT_EQ(host->options(), options);
    EXPECT_EQ(host->userDefaults(), store());

    ASSERT_EQ(sockets.made.size(), 1u);
    EXPECT_EQ(host->serverSocket(), sockets.last());
    EXPECT_EQ(sockets.last()->state, ScriptedSocket::State::Listening);
    EXPECT_EQ(sockets.last()->listenPort, 50001);
    EXPECT_EQ(log->count("Server listen on port:50001"), 1u);
    EXPECT_EQ(host->timeout(), -1);
    EXPECT_TRUE(host->clientSocket().empty());
    ASSERT_FALSE(queues.empty());
    EXPECT_EQ(queues.back()->label(), "screen.host.socket.data.queue");
    EXPECT_TRUE(notifications->posted().empty());
    EXPECT_TRUE(store()->objectForKey(kSettingsPortKey).isNull()) << "published only when a broadcast starts";
}

TEST_F(HostLifecycleTest, OnlyTheNotificationsOfItsOwnAppGroupAreHeardAndItPostsUnderItsGroup) {
    setUp();
    for (const char* name :
         {KYRTCScreenShareBroadcastStartedNotification, KYRTCScreenShareBroadcastPausedNotification,
          KYRTCScreenShareBroadcastResumedNotification, KYRTCScreenShareBroadcastFinishedNotification}) {
        // None of the three names may match: the bare one has no group, the second has another
        // group, and group.ky is merely the beginning of group.ky.test. A comparison by prefix
        // would let the last one through.
        notifications->postNotification(name);
        notifications->postNotification(notificationName(name, std::string("group.other")));
        notifications->postNotification(notificationName(name, std::string("group.ky")));  // a prefix
    }
    EXPECT_TRUE(record.events.empty());
    EXPECT_FALSE(host->broadcastLive());
    EXPECT_TRUE(store()->objectForKey(KYScreenShareTokenKey).isNull());

    post(KYRTCScreenShareBroadcastStartedNotification);
    // The expected name is spelled out with its slash instead of built by scoped, so a change in
    // the naming scheme shows up here.
    EXPECT_EQ(notifications->posted().back(),
              std::string(KYRTCScreenShareHostDidStartNotification) + "/" + kGroup);
    host->stopBroadcaster();
    EXPECT_EQ(notifications->posted().back(),
              std::string(KYRTCScreenShareHostRequestStopNotification) + "/" + kGroup);
}

TEST_F(HostLifecycleTest, WithoutAnAppGroupTheBareNamesAreUsed) {
    setUp(std::nullopt);
    // The reverse of the case with a group: a host without one must ignore a name that carries a
    // group, and answer under the bare name.
    notifications->postNotification(notificationName(KYRTCScreenShareBroadcastStartedNotification, kGroup));
    EXPECT_TRUE(record.events.empty());
    notifications->postNotification(KYRTCScreenShareBroadcastStartedNotification);
    EXPECT_EQ(notifications->posted().back(), KYRTCScreenShareHostDidStartNotification);
    EXPECT_EQ(record.events.back(), "started");
}

TEST_F(HostLifecycleTest, ASettingsStoreThatIsNotSharedIsReportedWithItsReason) {
    store()->setUnsharedReason("the runtime folder cannot be used");
    setUp();
    EXPECT_EQ(log->count("Screen sharing is unavailable: the runtime folder cannot be used"), 1u);
    log->clear();
    // Another group opens another store, which has no such reason set, so a second setup of the
    // same host must not repeat the line.
    setUp(std::string("group.shared"));
    EXPECT_FALSE(log->contains("Screen sharing is unavailable"));
}

TEST_F(HostLifecycleTest, WithoutAnAppGroupThePrivateStoreIsUsed) {
    setUp(std::nullopt);
    EXPECT_EQ(log->count("Host App Group: (null)"), 1u);
    EXPECT_EQ(host->userDefaults(), settings.open(std::nullopt));
}

TEST_F(HostLifecycleTest, InDebugModeTheListenerUsesPort8982) {
    options->setEnableDebug(true);
    setUp();
    // The socket maker offered 50001 as usual; the fixed debug port takes precedence over the
    // system's choice.
    EXPECT_EQ(sockets.last()->listenPort, 8982);
    EXPECT_EQ(log->count("Server listen on port:8982"), 1u);
}

TEST_F(HostLifecycleTest, StartPublishesTokenHostAndPortThenPostsThenTellsTheDelegate) {
    setUp();
    post(KYRTCScreenShareBroadcastStartedNotification);
    // The watch writes its entry while the notification is being posted, so its place ahead of
    // started shows that the broadcaster is answered before the delegate hears of the start.
    EXPECT_EQ(record.events, (std::vector<std::string>{"host-did-start", "started"}));
    ASSERT_EQ(watch.published.size(), 1u);
    // Taken during the post, so these checks prove that token, host and port were in the settings
    // before the broadcaster could react and read them.
    const Value& published = watch.published[0];
    EXPECT_EQ(published[kSettingsHostKey].stringValue(), "127.0.0.1");
    EXPECT_EQ(published[kSettingsPortKey], Value(50001));
    const std::string& token = published[KYScreenShareTokenKey].stringValue();
    EXPECT_EQ(token.size(), 32u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST_F(HostLifecycleTest, ARepeatedStartRepublishesTheSameTokenAndTellsTheDelegateOnce) {
    setUp();
    EXPECT_FALSE(host->broadcastLive());
    post(KYRTCScreenShareBroadcastStartedNotification);
    EXPECT_TRUE(host->broadcastLive());
    store()->removeObjectForKey(KYScreenShareTokenKey);  // so that the repeat must write it again
    post(KYRTCScreenShareBroadcastStartedNotification);
    EXPECT_EQ(sockets.made.size(), 1u);
    // The repeat is answered with a second post although no second broadcast begins:
    // broadcastsStarted stays at one and the delegate gets no second started.
    EXPECT_EQ(postedCount(KYRTCScreenShareHostDidStartNotification), 2u);
    ASSERT_EQ(watch.published.size(), 2u);
    EXPECT_EQ(watch.published[1], watch.published[0]) << "same token, host and port";
    EXPECT_EQ(record.events, (std::vector<std::string>{"host-did-start", "started", "host-did-start"}));
    EXPECT_EQ(host->statistics().broadcastsStarted, 1u);
}

// An address the settings could not take must not be announced: the broadcaster would dial whatever the
// settings still hold, a host that is gone and whose port another user may have taken.
TEST_F(HostLifecycleTest, AnAddressTheSettingsCannotTakeIsNotAnnouncedAndTheDelegateHearsItOnce) {
    std::vector<std::string> failures;
    delegate->onPublishFailed = [&](const Error& error) { failures.push_back(error.description()); };
    setUp();
    // Writes fail from here on, after setup, so the listener is open and just the publishing goes
    // wrong.
    store()->failWrites(true);
    for (int i = 0; i < 3; ++i) post(KYRTCScreenShareBroadcastStartedNotification);  // the repeats
    EXPECT_EQ(postedCount(KYRTCScreenShareHostDidStartNotification), 0u);
    ASSERT_EQ(failures.size(), 1u) << "once a broadcast, however often the broadcaster asks";
    EXPECT_NE(failures[0].find("could not be written to the app group's settings"), std::string::npos);
    // Each of the three attempts is counted, while the delegate's callback ran for the first
    // alone.
    EXPECT_EQ(host->statistics().addressPublishFailures, 3u);
    EXPECT_TRUE(log->contains("Host address not published, host-did-start not posted"));
    EXPECT_EQ(record.events, (std::vector<std::string>{"started"})) << "the broadcast began all the same";

    store()->failWrites(false);  // room again: the next repeat publishes and announces
    post(KYRTCScreenShareBroadcastStartedNotification);
    EXPECT_EQ(postedCount(KYRTCScreenShareHostDidStartNotification), 1u);
    // The failed attempts left no snapshot, as nothing was posted for them. The port is still
    // 50001, so the listener opened at setup was kept throughout.
    ASSERT_EQ(watch.published.size(), 1u);
    EXPECT_EQ(watch.published[0][kSettingsPortKey], Value(50001));
}

TEST_F(HostLifecycleTest, OnBroadcastStartedTellsWhetherItBeganABroadcast) {
    setUp();
    EXPECT_TRUE(host->onBroadcastStarted());
    const std::string first = token();
    // False because the broadcast is already live, yet the call still publishes and posts, which
    // is why the expected events hold two host-did-start entries before finished.
    EXPECT_FALSE(host->onBroadcastStarted());
    EXPECT_EQ(token(), first);
    host->onBroadcastFinished();
    EXPECT_FALSE(host->broadcastLive());
    EXPECT_TRUE(host->onBroadcastStarted());
    EXPECT_NE(token(), first) << "a new broadcast draws a new token";
    // Only the started notification's handler tells the delegate of a start.
    EXPECT_EQ(record.events,
              (std::vector<std::string>{"host-did-start", "host-did-start", "finished", "host-did-start"}));
}

TEST_F(HostLifecycleTest, AListenerThatFailedToOpenPublishesNoHostAndPortZero) {
    failNextListen = Error::withDescription("NSPOSIXErrorDomain", 48, "Address already in use");
    setUp();
    EXPECT_TRUE(log->contains(
        "Server open failed:Error Domain=NSPOSIXErrorDomain Code=48 \"Address already in use\""));
    // Planted so that the null check below proves the host key is removed at the start. Leaving it
    // alone would give the broadcaster an old address.
    store()->setValue("stale", kSettingsHostKey);
    post(KYRTCScreenShareBroadcastStartedNotification);
    EXPECT_EQ(sockets.made.size(), 1u) << "a listener object is held, so it is not restarted";
    ASSERT_EQ(watch.published.size(), 1u);
    EXPECT_TRUE(watch.published[0][kSettingsHostKey].isNull());
    EXPECT_EQ(watch.published[0][kSettingsPortKey], Value(0));
    EXPECT_EQ(record.events.back(), "started");
}

TEST_F(HostLifecycleTest, ASocketThePlatformFailedToMakeIsLoggedNeverUsedAndMadeAgainAtTheNextStart) {
    // Kept so that the working maker can be put back for the second start, with its port numbering
    // intact.
    const Platform::SocketMaker working = platform->socketMaker;
    platform->socketMaker = [](std::weak_ptr<AsyncSocketDelegate>, SerialQueuePtr) -> AsyncSocketPtr {
        return nullptr;
    };
    setUp();
    EXPECT_EQ(log->count("Server open failed:" +
                         Error::withDescription("ky.socket", 2, "the platform made no socket").description()),
              1u);
    // Here the host holds no listener object at all, unlike one whose listen failed, and that is
    // what lets the next start try again.
    EXPECT_EQ(host->serverSocket(), nullptr);
    post(KYRTCScreenShareBroadcastStartedNotification);
    ASSERT_EQ(watch.published.size(), 1u) << "the broadcaster still hears that the host has started";
    EXPECT_TRUE(watch.published[0][kSettingsHostKey].isNull());
    EXPECT_EQ(watch.published[0][kSettingsPortKey], Value(0));

    platform->socketMaker = working;
    post(KYRTCScreenShareBroadcastStartedNotification);
    ASSERT_EQ(sockets.made.size(), 1u);
    EXPECT_EQ(host->serverSocket(), sockets.last());
    EXPECT_EQ(sockets.last()->state, ScriptedSocket::State::Listening);
    ASSERT_EQ(watch.published.size(), 2u);
    // The replaced maker never touched sockets, so the first real socket is also the first one
    // counted and gets 50001. The repeated start opened it and published its port in place of 0.
    EXPECT_EQ(watch.published[1][kSettingsPortKey], Value(50001));
}

TEST_F(HostLifecycleTest, FinishTellsTheDelegateFirstThenClosesAndFreesEverything) {
    setUp();
    post(KYRTCScreenShareBroadcastStartedNotification);
    // The host drops its listener on finish, so the test keeps its own pointer to read the
    // socket's state afterwards.
    auto listenerSocket = sockets.last();
    listener = listenerSocket;
    connect();
    send(audioMessage("abcd"));  // the recording delegate takes no audio: it is stored

    bool openDuringCallback = false, storeDuringCallback = false;
    // The states are sampled inside the callback because by the time post returns the sockets are
    // closed and the audio is gone. This replaces the recording callback, so no finished entry is
    // expected in the events.
    delegate->onBroadcastFinished = [&] {
        openDuringCallback = host->serverSocket() &&
                             listenerSocket->state == ScriptedSocket::State::Listening &&
                             connection->state == ScriptedSocket::State::Connected;
        // A pull of zero bytes takes no audio; it succeeds while there is a store to pull from and
        // fails once the finish has freed it, as the same call below shows.
        storeDuringCallback = pull(0).has_value();
    };
    post(KYRTCScreenShareBroadcastFinishedNotification);
    EXPECT_TRUE(openDuringCallback);
    EXPECT_TRUE(storeDuringCallback);
    EXPECT_EQ(host->serverSocket(), nullptr);
    EXPECT_TRUE(host->clientSocket().empty());
    EXPECT_EQ(listenerSocket->state, ScriptedSocket::State::Disconnected);
    EXPECT_EQ(connection->state, ScriptedSocket::State::Disconnected);
    EXPECT_FALSE(pull(0));
    EXPECT_TRUE(store()->objectForKey(KYScreenShareTokenKey).isNull()) << "the token is withdrawn";
    EXPECT_FALSE(store()->objectForKey(kSettingsPortKey).isNull()) << "only the token";
    EXPECT_FALSE(host->broadcastLive());
    // The observations outlive the broadcast; without them the host could not hear the next start.
    EXPECT_EQ(notifications->observerCount(scoped(KYRTCScreenShareBroadcastStartedNotification)), 1u);
    EXPECT_EQ(store()->observerCount(), 2u);
}

TEST_F(HostLifecycleTest, AStartAfterAFinishListensAnewOnANewPortBeforeTellingTheDelegate) {
    setUp();
    post(KYRTCScreenShareBroadcastStartedNotification);
    post(KYRTCScreenShareBroadcastFinishedNotification);
    record.events.clear();
    post(KYRTCScreenShareBroadcastStartedNotification);
    ASSERT_EQ(sockets.made.size(), 2u);
    EXPECT_EQ(host->serverSocket(), sockets.last());
    EXPECT_EQ(sockets.last()->listenPort, 50002);
    // The settings still held 50001 from the first broadcast, so the start has to overwrite it
    // before the post, or the broadcaster would dial the closed listener.
    EXPECT_EQ(watch.published.back()[kSettingsPortKey], Value(50002));
    EXPECT_EQ(record.events, (std::vector<std::string>{"host-did-start", "started"}));
    EXPECT_EQ(queues.back()->label(), "screen.host.socket.data.queue") << "a new delegate queue per listener";
}

TEST_F(HostLifecycleTest, PauseAndResumeOnlyReachTheDelegate) {
    setUp();
    post(KYRTCScreenShareBroadcastStartedNotification);
    auto before = notifications->posted().size();
    post(KYRTCScreenShareBroadcastPausedNotification);
    post(KYRTCScreenShareBroadcastResumedNotification);
    EXPECT_EQ(record.events, (std::vector<std::string>{"host-did-start", "started", "paused", "resumed"}));
    // The two extra entries are the test's own paused and resumed posts; the host adds none.
    EXPECT_EQ(notifications->posted().size(), before + 2);
    EXPECT_EQ(sockets.made.size(), 1u);
    EXPECT_EQ(sockets.last()->state, ScriptedSocket::State::Listening);
    EXPECT_EQ(watch.published.size(), 1u);
}

TEST_F(HostLifecycleTest, StopAsksTheBroadcasterAndLeavesEverythingOpen) {
    setUp();
    post(KYRTCScreenShareBroadcastStartedNotification);
    listener = sockets.last();
    connect();
    host->launchBroadcaster();
    host->stopBroadcaster();
    // A stop is a request and no more: listener and connection stay open below, since the closing
    // is done when the broadcast finishes.
    EXPECT_EQ(notifications->posted().back(), scoped(KYRTCScreenShareHostRequestStopNotification));
    EXPECT_EQ(listener->state, ScriptedSocket::State::Listening);
    EXPECT_EQ(connection->state, ScriptedSocket::State::Connected);
    EXPECT_EQ(host->clientSocket().size(), 1u);
}

TEST_F(HostLifecycleTest, SettingChangesOfTheTwoFrameKeysReachTheDelegateWithTheNewValue) {
    // The replacement has to happen before setUp, which passes this pointer to the options.
    delegate = recordingDelegate(record, true, false, true, false);
    setUp();
    Value info(Value::Dictionary{{"width", 640}, {"note", "from another writer"}});
    store()->setValue(info, KYScreenShareVideoFrameKey);
    store()->setValue("any value", KYScreenShareAudioAppFrameKey);
    store()->setValue(info, "otherKey");
    ASSERT_EQ(record.videoInfos.size(), 1u);
    EXPECT_EQ(record.videoInfos[0], info);
    ASSERT_EQ(record.audioInfos.size(), 1u);
    EXPECT_EQ(record.audioInfos[0], Value("any value"));

    // First a delegate without the callback, then no delegate at all: in both cases the change is
    // dropped and the recorded counts stay at one.
    delegate->onReceiveVideoFrameInfo = nullptr;
    store()->setValue(info, KYScreenShareVideoFrameKey);
    delegate.reset();
    store()->setValue(info, KYScreenShareAudioAppFrameKey);
    EXPECT_EQ(record.videoInfos.size(), 1u);
    EXPECT_EQ(record.audioInfos.size(), 1u);
}

TEST_F(HostLifecycleTest, ASecondSetupReplacesTheObservationsOfTheFirst) {
    setUp();
    setUp();
    EXPECT_EQ(store()->observerCount(), 2u);
    EXPECT_EQ(notifications->observerCount(scoped(KYRTCScreenShareBroadcastStartedNotification)), 1u);
    EXPECT_EQ(sockets.made.size(), 2u);
    EXPECT_EQ(sockets.made[0]->state, ScriptedSocket::State::Disconnected) << "the first listener is dropped";
    store()->setValue(1, KYScreenShareVideoFrameKey);
    // One change gives one delivery; an observation left over from the first setup would have made
    // it two.
    EXPECT_EQ(record.videoInfos.size(), 1u);

    setUp(std::string("group.other"));
    // Moving to another group takes the observations off the old store as well as adding them to
    // the new one.
    EXPECT_EQ(store()->observerCount(), 0u);
    EXPECT_EQ(settings.open(std::string("group.other"))->observerCount(), 2u);
}

TEST_F(HostLifecycleTest, TeardownStopsObservingAndClosesTheListener) {
    setUp();
    post(KYRTCScreenShareBroadcastStartedNotification);
    auto listenerSocket = sockets.last();
    host->createShareAudioObject();
    // Releases the fixture's pointer to the host. The counts below reach zero only if the host is
    // really destroyed or has stopped observing, so nothing else may keep it as it was.
    host.reset();
    EXPECT_EQ(notifications->observerCount(scoped(KYRTCScreenShareBroadcastStartedNotification)), 0u);
    EXPECT_EQ(notifications->observerCount(scoped(KYRTCScreenShareBroadcastFinishedNotification)), 0u);
    EXPECT_EQ(store()->observerCount(), 0u);
    EXPECT_EQ(listenerSocket->state, ScriptedSocket::State::Disconnected);
    // Drops the entries of the first start, so that anything found below must come from the posts
    // made after the host is gone.
    record.events.clear();
    post(KYRTCScreenShareBroadcastStartedNotification);
    store()->setValue(1, KYScreenShareVideoFrameKey);
    EXPECT_TRUE(record.events.empty());
    EXPECT_TRUE(record.videoInfos.empty());
}

TEST_F(HostLifecycleTest, NotificationsBeforeSetupAreLost) {
    post(KYRTCScreenShareBroadcastStartedNotification);
    EXPECT_EQ(postedCount(KYRTCScreenShareHostDidStartNotification), 0u);
    EXPECT_TRUE(sockets.made.empty());
    EXPECT_TRUE(record.events.empty());
}

TEST(HostInstanceTest, SharedInstanceIsOneObjectFromEveryThread) {
    std::shared_ptr<KYScreenShareHost> a, b;
    std::thread t1([&] { a = KYScreenShareHost::sharedInstance(); });
    std::thread t2([&] { b = KYScreenShareHost::sharedInstance(); });
    // Both joins come before a and b are read, since each is written by its own thread.
    t1.join();
    t2.join();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a, KYScreenShareHost::sharedInstance());
}

// Its sockets, notifications and setting changes reach a host through weak references: one that no
// shared_ptr owned would hear none of them, so there is no other way to make one.
static_assert(!std::is_default_constructible_v<KYScreenShareHost>);

TEST(HostInstanceTest, AMadeHostIsOwnedByItsSharedPtrAndApartFromTheSharedOne) {
    const std::shared_ptr<KYScreenShareHost> made = KYScreenShareHost::make();
    ASSERT_NE(made, nullptr);
    // Shows that the object knows its owning shared_ptr, which the weak references to it depend
    // on.
    EXPECT_EQ(made->weak_from_this().lock(), made);
    EXPECT_NE(made, KYScreenShareHost::sharedInstance());
    EXPECT_NE(made, KYScreenShareHost::make());
    EXPECT_EQ(made->serverSocket(), nullptr);
    EXPECT_EQ(made->options(), nullptr);
}

TEST(HostInstanceTest, FreshOptionsHaveNoGroupNoDebugAndNoDelegateAndKeepACopyOfTheGroup) {
    KYScreenShareHostOptions options;
    EXPECT_FALSE(options.appGroup);
    EXPECT_FALSE(options.enableDebug());
    EXPECT_EQ(options.delegate(), nullptr);
    std::string group = "group.a";
    options.appGroup = group;
    // Changing the original string afterwards shows that the options hold their own copy.
    group += ".changed";
    EXPECT_EQ(options.appGroup, "group.a");
}

}  // namespace
}  // namespace ky::test
