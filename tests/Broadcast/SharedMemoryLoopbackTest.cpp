// A broadcaster and a host of one process over the real shared-memory adapters (a Unix packet socket, sealed
// memfds), with in-process settings and notifications: what they negotiate, that the frames arrive byte for
// byte, and what a host that holds every frame costs the broadcaster.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "RURedOvarazEda/Broadcast/KYScreenShareBroadcaster.h"
#include "RURedOvarazEda/Host/KYScreenShareHost.h"
#include "RURedOvarazEda/Link/KYScreenShareKeys.h"
#include "RURedOvarazEda/Link/KYScreenShareNotifications.h"
#include "RURedOvarazEda/Link/KYSlotMessages.h"
#include "RURedOvarazEda/Platform/Linux/KYLinuxPlatform.h"
#include "Support/Eventually.h"
#include "Support/FakePlatform.h"
#include "Support/MemorySettings.h"
#include "Support/SyncNotificationCenter.h"
#include "Support/TempFolder.h"
#include "Support/TestSampleBuffers.h"

namespace ky::test {
namespace {

// Runs a real host and broadcaster against each other and judges them by what the host's delegate
// received and by both ends' statistics. The fixture fills in the options and fakes first; a test
// changes what it needs and then calls start(), since the options are handed over there. Frames
// and audio enter through sendFrame and sendAudio, cross the transport, and are copied into
// Received on arrival, where waitFor picks them up. Received is shared with the delivering side,
// so its mutex guards it while messages may still come in.
constexpr const char* kGroup = "group.test.shm";
constexpr int kWidth = 320;
constexpr int kHeight = 240;
constexpr std::size_t kAudioFrames = 480;  // 10 ms at 48000 Hz

// What reaches the host's delegate; it keeps the frames it is told to hold.
struct Received {
    // Guards the fields below. A test may read them without it only once everything it sent has
    // arrived.
    std::mutex mutex;
    std::condition_variable changed;
    // Copies of the bytes, made on arrival, so they can still be compared after the slot they came
    // from has been reused.
    std::vector<std::string> video;
    std::vector<std::string> audio;
    // Handles to the received data, not copies: while one is here, the frame's slot stays taken
    // and the broadcaster cannot fill it again.
    std::vector<Data> held;
    bool hold = false;

    // The callbacks capture this object by raw pointer, so it must outlive any host that can still
    // call the delegate; TearDown waits for that.
    std::shared_ptr<KYScreenShareHostDelegate> delegate() {
        auto d = std::make_shared<KYScreenShareHostDelegate>();
        d->onReceiveVideoFrameInfo = [this](const Value& m) {
            std::lock_guard<std::mutex> lock(mutex);
            const Data& bytes = m[KYScreenShareVideoFrameDataKey].dataValue();
            video.emplace_back(bytes.view());
            if (hold) held.push_back(bytes);
            changed.notify_all();
        };
        // Audio is only copied, even while `hold` is set, so holding uses up video slots alone.
        d->onReceiveAudioFrameInfo = [this](const Value& m) {
            std::lock_guard<std::mutex> lock(mutex);
            audio.emplace_back(m[KYScreenShareAudioDataKey].dataValue().view());
            changed.notify_all();
        };
        return d;
    }
    // The counts are totals since the test began, not since the last call, and 0 leaves that kind
    // out of the wait. More than asked for also passes; false means kPatience ran out.
    bool waitFor(std::size_t frames, std::size_t blocks) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, kPatience,
                                [&] { return video.size() >= frames && audio.size() >= blocks; });
    }
};

class SharedMemoryLoopback : public ::testing::Test {
protected:
    // Members are destroyed in reverse order, so the folder, declared before the platform built on
    // its path, outlives it. In the same way `received` outlives the delegate that points into it.
    TempFolder runtime;
    std::shared_ptr<RecordingLog> log = std::make_shared<RecordingLog>();
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<FixedMemory> memory = std::make_shared<FixedMemory>();
    MemorySettingsGroup settings;
    ScopedPlatform platform{makeLinuxPlatform(runtime.path())};
    Received received;
    std::shared_ptr<KYScreenShareHostDelegate> hostDelegate = received.delegate();
    std::shared_ptr<KYScreenShareHost> host;
    std::shared_ptr<KYScreenShareHostOptions> hostOptions = std::make_shared<KYScreenShareHostOptions>();
    std::shared_ptr<KYScreenShareBroadcasterOptions> options =
        std::make_shared<KYScreenShareBroadcasterOptions>();
    std::shared_ptr<KYScreenShareBroadcaster> broadcaster;

    // Replaces the log, clock, memory reading, notifications and settings of the Linux platform
    // and leaves its other adapters real. It must run before a host or broadcaster is made.
    void SetUp() override {
        // Both ends opt in, as ky-host and ky-broadcast do by default.
        hostOptions->offerSharedMemory = true;
        options->useSharedMemory = true;
        platform->logSink = log;
        platform->mediaClock = clock;
        platform->processMemory = memory;
        platform->notificationCenter = std::make_shared<SyncNotificationCenter>();
        platform->settingsOpener = settings.opener();
        hostOptions->appGroup = kGroup;
        hostOptions->setDelegate(hostDelegate);
        options->appGroup = kGroup;
        options->needAudioSampleBuffer = true;
        // The rate sendAudio makes its samples at; the byte-for-byte comparison of the audio
        // relies on the two being equal.
        options->desiredSampleRate = 48000;
    }
    void TearDown() override {
        // A TCP connection's disconnect callback logs through this test's platform: it is waited for
        // before the platform goes (a shared-memory one closes without a callback).
        const AsyncSocketPtr socket = broadcaster ? broadcaster->serverSocket() : nullptr;
        // The socket was fetched before this call, so the wait below still knows whether TCP was
        // in use. It is null over shared memory and when the test ended before making a
        // broadcaster.
        if (broadcaster) broadcaster->broadcastFinished();
        if (socket) eventually([&] { return log->count("Client DidDisconnect success") > 0; });
        broadcaster.reset();
        if (host) host->cleanup();
        // Dropping our reference need not destroy the host at once if another thread still has
        // one. The weak pointer shows when it is really gone, so that no callback reaches
        // `received` or the platform after the fixture is destroyed.
        std::weak_ptr<KYScreenShareHost> gone = host;
        host.reset();
        eventually([&] { return gone.expired(); });
    }
    // The order matters: the host publishes its socket path in onBroadcastStarted, and the
    // broadcaster needs it by hostPrepareToStart, which settles the transport before it returns.
    void start() {
        host = KYScreenShareHost::make();
        host->setupScreenshareOptions(hostOptions);
        host->onBroadcastStarted();
        broadcaster = KYScreenShareBroadcaster::initWithOptions(options);
        broadcaster->hostPrepareToStart();
    }
    // The pattern identifies the frame: building an Nv12Frame again with the same size and pattern
    // gives the bytes to expect.
    void sendFrame(std::uint8_t pattern, int width = kWidth, int height = kHeight) {
        broadcaster->sendVideoSampleBuffer(Nv12Frame(width, height, pattern).sampleBuffer(Value(1)));
        clock->seconds = clock->seconds.load() + 0.05;  // slower than the limit: every frame passes
    }
    void sendAudio(std::int16_t value) {
        broadcaster->sendAudioAppSampleBuffer(
            Pcm16Audio::constant(48000, kAudioFrames, value).sampleBuffer());
    }
    // Empty when the host has published no path, which is how a host that does not offer shared
    // memory shows itself.
    std::string publishedPath() {
        return settings.open(std::string(kGroup))->objectForKey(kSettingsSharedMemoryPathKey).stringValue();
    }
};

TEST_F(SharedMemoryLoopback, FramesOfTwoSizesAndAudioArriveByteForByteThroughSlots) {
    start();
    ASSERT_TRUE(broadcaster->statistics().sharedMemoryTransport) << "both offer it";
    EXPECT_EQ(broadcaster->serverSocket(), nullptr) << "no TCP connection beside it";
    // The host admits the connection on its own time, so its count is polled, while the
    // broadcaster's side is already settled.
    ASSERT_TRUE(eventually([&] { return host->statistics().sharedMemoryConnectionsAdmitted == 1; }));
    constexpr int kFrames = 12;
    for (int k = 0; k < kFrames; ++k) {
        if (k == kFrames / 2)
            sendFrame(static_cast<std::uint8_t>(k), kWidth * 2, kHeight);  // a new ring
        else
            sendFrame(static_cast<std::uint8_t>(k));
        sendAudio(static_cast<std::int16_t>(k));
        // Waiting after each pair lets the host finish with a slot before more are needed, so the
        // count of dropped frames below can be exactly 0.
        ASSERT_TRUE(received.waitFor(static_cast<std::size_t>(k + 1), static_cast<std::size_t>(k + 1)));
    }
    // Read without the mutex: the last wait saw all twelve frames and blocks, and nothing more is
    // sent.
    for (int k = 0; k < kFrames; ++k) {
        const int width = k == kFrames / 2 ? kWidth * 2 : kWidth;
        EXPECT_TRUE(received.video[static_cast<std::size_t>(k)] ==
                    Nv12Frame(width, kHeight, static_cast<std::uint8_t>(k)).i420())
            << "frame " << k;
        EXPECT_TRUE(received.audio[static_cast<std::size_t>(k)] ==
                    Pcm16Audio::constant(48000, kAudioFrames, static_cast<std::int16_t>(k)).bytes())
            << "block " << k;
    }
    const KYScreenShareBroadcasterStatistics sent = broadcaster->statistics();
    EXPECT_EQ(sent.sharedMemoryFramesWritten, static_cast<std::uint64_t>(kFrames));
    // Frame 0 makes the 320-wide ring, frame 6 the 640-wide one, and frame 7 a third, because
    // going back to 320 does not revive the first.
    EXPECT_EQ(sent.sharedMemoryRingsMade, 3u) << "a ring for each new size";
    EXPECT_EQ(sent.sharedMemoryFramesDroppedNoSlot, 0u);
    EXPECT_EQ(sent.sharedMemoryReleasesRefused, 0u);
    const KYScreenShareHostStatistics got = host->statistics();
    EXPECT_EQ(got.sharedMemoryVideoFramesReceived, static_cast<std::uint64_t>(kFrames));
    EXPECT_EQ(got.sharedMemoryAudioBlocksReceived, static_cast<std::uint64_t>(kFrames));
    EXPECT_EQ(got.messagesRefusedBadHeader + got.messagesRefusedBadSize, 0u);
}

TEST_F(SharedMemoryLoopback, AHostThatHoldsEveryFrameCostsDroppedFramesNeverAWaitAndLettingGoResumes) {
    received.hold = true;
    start();
    ASSERT_TRUE(broadcaster->statistics().sharedMemoryTransport);
    // Four frames take up the whole ring, as the host keeps each one.
    for (int k = 0; k < 4; ++k) sendFrame(static_cast<std::uint8_t>(k));
    ASSERT_TRUE(received.waitFor(4, 0));
    finishesWithin(
        kPatience,
        [&] {
            // With no slot free, each of these is dropped and counted within the call. A send that
            // waited for a slot would never return, since the host lets go only further down.
            for (int k = 0; k < 50; ++k) sendFrame(static_cast<std::uint8_t>(100 + k));
        },
        "sending to a host that holds every slot");
    EXPECT_EQ(broadcaster->statistics().sharedMemoryFramesDroppedNoSlot, 50u);
    EXPECT_EQ(broadcaster->statistics().sharedMemoryRingsMade, 1u) << "never grows";
    {
        std::lock_guard<std::mutex> lock(received.mutex);
        // Cleared before the handles are dropped, so that frames arriving from here on are not
        // kept and the ring cannot fill up again.
        received.hold = false;
        received.held.clear();  // the last references go: the slots go back
        EXPECT_EQ(received.video.size(), 4u);
    }
    // The broadcaster learns of the freed slots some time later, so early tries may still be
    // dropped and each try sends a new frame. They share one pattern, so it does not matter which
    // arrives last.
    ASSERT_TRUE(eventually([&] {
        sendFrame(200);
        std::lock_guard<std::mutex> lock(received.mutex);
        return received.video.size() > 4;
    }));
    // Needed even after the wait: a frame from a later try may still be arriving and could
    // reallocate the vector.
    std::lock_guard<std::mutex> lock(received.mutex);
    EXPECT_TRUE(received.video.back() == Nv12Frame(kWidth, kHeight, 200).i420());
    for (int k = 0; k < 4; ++k)
        EXPECT_TRUE(received.video[static_cast<std::size_t>(k)] ==
                    Nv12Frame(kWidth, kHeight, static_cast<std::uint8_t>(k)).i420());
}

TEST_F(SharedMemoryLoopback, SlotsFilledAsTheHostHoldsFramesAreNotGrowthTheMemoryGuardShedsFor) {
    constexpr int kBig = 1920, kTall = 1080;  // three slots of these are more than the growth limit
    // At least 1920 * 1080 * 3 / 2 = 3110400 bytes, so three slots come to 8.9 MiB or more.
    const std::int64_t slot = static_cast<std::int64_t>(SlotLayout::of(kBig, kTall, 4)->slotStride);
    constexpr std::int64_t kMiB = 1024 * 1024;
    const std::int64_t resident = 30 * kMiB;  // above the guard's soft limit
    memory->bytes = resident;
    // Frames must go out at this size, or the slot stride computed above would not be the one the
    // ring uses.
    options->setTargetFrameSize({kBig, kTall});
    received.hold = true;
    start();
    ASSERT_TRUE(broadcaster->statistics().sharedMemoryTransport);
    sendFrame(0, kBig, kTall);
    ASSERT_TRUE(received.waitFor(1, 0));
    // The reading of 30 MiB already counts the slot this frame filled. With four slots filled the
    // reading is resident + 3 * slot, and taking off 4 * slot gives this same baseline, so no
    // growth.
    EXPECT_EQ(broadcaster->evenlyMem_.load(), resident - slot) << "the baseline leaves the ring out";
    // The host holds every frame: each next one fills a slot not written before.
    for (int k = 1; k < 4; ++k) {
        memory->bytes = resident + k * slot;
        sendFrame(static_cast<std::uint8_t>(k), kBig, kTall);
    }
    ASSERT_TRUE(received.waitFor(4, 0));
    EXPECT_EQ(broadcaster->statistics().framesDroppedByMemoryGuard, 0u);
    // Growth beside the ring is still shed for.
    memory->bytes = resident + 3 * slot + 6 * kMiB;
    // The reading is now 6 MiB more than the filled slots explain. The host also holds four frames
    // by now, so the guard's own counter is checked: a missing frame alone would not tell which
    // limit dropped it.
    sendFrame(9, kBig, kTall);
    EXPECT_EQ(broadcaster->statistics().framesDroppedByMemoryGuard, 1u);
}

TEST_F(SharedMemoryLoopback, AHostThatSaysItHoldsMoreFramesGetsARingWithRoomForThem) {
    // Must be set before start(), as the ring is sized from what the host announced during
    // negotiation.
    hostOptions->sharedMemoryFramesHeld = 8;
    received.hold = true;
    start();
    ASSERT_TRUE(broadcaster->statistics().sharedMemoryTransport);
    for (int k = 0; k < 10; ++k) sendFrame(static_cast<std::uint8_t>(k));
    ASSERT_TRUE(received.waitFor(10, 0)) << "eight held, one being written, one on its way";
    EXPECT_EQ(broadcaster->statistics().sharedMemoryFramesDroppedNoSlot, 0u);
    // The ring has 8 + 2 = 10 slots and all are held, so the eleventh frame is dropped and no
    // larger ring is made.
    sendFrame(10);
    EXPECT_EQ(broadcaster->statistics().sharedMemoryFramesDroppedNoSlot, 1u) << "and no more";
    EXPECT_EQ(broadcaster->statistics().sharedMemoryRingsMade, 1u);
}

struct FallbackCase {
    const char* name;
    bool hostOffers;
    bool broadcasterUses;
    // Appended to the runtime folder's path, hence the leading slash in its value; null keeps
    // whatever the host published.
    const char* publishedPath;  // in place of the host's, when set: one where nobody listens
};

class Negotiation : public SharedMemoryLoopback, public ::testing::WithParamInterface<FallbackCase> {};

TEST_P(Negotiation, EitherSideWithoutItOrAPathThatFailsGoesOverTcpAtOnce) {
    hostOptions->offerSharedMemory = GetParam().hostOffers;
    options->useSharedMemory = GetParam().broadcasterUses;
    // The steps of start() written out, because the path has to be replaced between making the
    // broadcaster and hostPrepareToStart.
    host = KYScreenShareHost::make();
    host->setupScreenshareOptions(hostOptions);
    host->onBroadcastStarted();
    EXPECT_EQ(publishedPath().empty(), !GetParam().hostOffers);
    // Its started notification has the host publish again: the path is replaced after it.
    broadcaster = KYScreenShareBroadcaster::initWithOptions(options);
    if (GetParam().publishedPath)
        settings.open(std::string(kGroup))
            ->setValue(runtime.path() + GetParam().publishedPath, kSettingsSharedMemoryPathKey);
    broadcaster->hostPrepareToStart();
    EXPECT_FALSE(broadcaster->statistics().sharedMemoryTransport);
    ASSERT_NE(broadcaster->serverSocket(), nullptr) << "dialled TCP in the same call";
    // Dialling happens inside hostPrepareToStart, but the connection completes later, and the
    // frame is sent only once it has.
    ASSERT_TRUE(eventually([&] { return broadcaster->serverSocket()->isConnected(); }));
    sendFrame(7);
    ASSERT_TRUE(received.waitFor(1, 0));
    EXPECT_TRUE(received.video.front() == Nv12Frame(kWidth, kHeight, 7).i420());
    EXPECT_EQ(host->statistics().sharedMemoryVideoFramesReceived, 0u);
    // Counts only an attempt that failed: when either side opts out, shared memory is not tried
    // and the count stays 0.
    EXPECT_EQ(broadcaster->statistics().sharedMemoryFallbacks, GetParam().publishedPath ? 1u : 0u);
}

// The row names become part of the test names, so they must be unique and made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(
    Sides, Negotiation,
    ::testing::Values(FallbackCase{"HostWithout", false, true, nullptr},
                      FallbackCase{"BroadcasterWithout", true, false, nullptr},
                      FallbackCase{"NobodyListensAtThePath", true, true, "/nobody.sock"}),
    [](const ::testing::TestParamInfo<FallbackCase>& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace ky::test
