/*
 * Drives the broadcaster against scripted platform parts: clock, memory reading, settings store,
 * notifications, queues and sockets. A typical test sets the shared options, publishes a host
 * address in the settings, lets the broadcaster dial and the socket connect, pushes samples in,
 * and then reads the socket's recorded writes, the statistics or the log. The clock stands still
 * until a test moves it, so two frames sent without nextFrameTime between them share one instant
 * and the limiter drops the second. A few tests use real threads to race connection handoffs, the
 * creation of the audio receiver and statistics snapshots.
 */
#include "RURedOvarazEda/Broadcast/KYScreenShareBroadcaster.h"

#include <gtest/gtest.h>

#include <chrono>
#include <latch>
#include <thread>

#include "RURedOvarazEda/Broadcast/KYScreen/KYSrceenAudioReceiver.h"
#include "RURedOvarazEda/Core/KYJson.h"
#include "RURedOvarazEda/Link/KYFrameMessage.h"
#include "RURedOvarazEda/Link/KYScreenShareKeys.h"
#include "RURedOvarazEda/Link/KYScreenShareNotifications.h"
#include "Support/FakePlatformFixture.h"
#include "Support/TestSampleBuffers.h"

namespace ky::test {
namespace {

constexpr std::int64_t MiB = 1048576;
constexpr const char* kGroup = "group.test.broadcaster";

// One message as the socket received it: the parsed header line and the payload behind it.
struct Sent {
    Value header;
    std::string payload;
};

// Cuts at the first CR LF; the header line is JSON text and holds none, so a CR LF inside the
// payload does no harm. The 2 skips those two bytes. A broken header fails the test here, and an
// empty value stands in for it so that the caller can go on.
Sent parse(const ScriptedSocket::Write& write) {
    const std::size_t end = write.bytes.find("\r\n");
    EXPECT_NE(end, std::string::npos);
    auto header = parseJson(std::string_view(write.bytes).substr(0, end));
    EXPECT_TRUE(header && header->isDictionary());
    return {header.value_or(Value()), write.bytes.substr(end + 2)};
}

class BroadcasterTest : public FakePlatformFixture {
protected:
    BroadcasterTest() { options->appGroup = kGroup; }

    std::shared_ptr<KYScreenShareBroadcaster> make() {
        return KYScreenShareBroadcaster::initWithOptions(options);
    }

    /// What the host writes before it signals that it listens.
    void publish(Value host, Value port, Value token = Value()) {
        // Uses the store that the broadcaster opens for the same group name. The default empty
        // token stands for a host that published none.
        auto store = settings.open(std::string(kGroup));
        store->setValue(host, kSettingsHostKey);
        store->setValue(port, kSettingsPortKey);
        store->setValue(token, KYScreenShareTokenKey);
    }

    /// A broadcaster connected to the host through the published address.
    std::shared_ptr<KYScreenShareBroadcaster> connected(Value token = Value()) {
        // The order matters: hostPrepareToStart reads the published address, so publish has to
        // come before it, and the socket to connect exists only after it.
        auto b = make();
        publish("127.0.0.1", 50123, std::move(token));
        b->hostPrepareToStart();
        sockets.last()->simulateConnected();
        return b;
    }

    /// The messages written on `socket` after the hello line that every connection opens with.
    static std::vector<ScriptedSocket::Write> messagesOn(const ScriptedSocket& socket) {
        // Checks that the first write is the hello and leaves it out, so tests count from the
        // first message after it. Keepalive lines are ordinary writes and stay in the result.
        if (socket.writes.empty()) {
            ADD_FAILURE() << "no hello line on the connection";
            return {};
        }
        EXPECT_EQ(parse(socket.writes[0]).header[KYScreenShareFrameDataTypeKey].stringValue(),
                  kHelloDataType);
        return {socket.writes.begin() + 1, socket.writes.end()};
    }
    // Looks at the newest socket only: after a reconnect, what went out on the earlier connection
    // is no longer counted here.
    std::vector<ScriptedSocket::Write> messages() { return messagesOn(*sockets.last()); }

    /// The broadcaster's own serial queue, on which it repeats the started notification.
    std::shared_ptr<ManualSerialQueue> linkQueue() const {
        // Returns the first queue with this label. In a test that makes several broadcasters, that
        // need not be the queue of the latest one.
        for (const auto& q : queues)
            if (q->label() == "screen.broadcaster.link.queue") return q;
        return nullptr;
    }
    std::string scoped(const char* name) const { return notificationName(name, options->appGroup); }

    /// The next frame, one frame interval after the previous one.
    void nextFrameTime() { clock->seconds = clock->seconds.load() + 1.0 / 30; }

    // Shared with the broadcaster, not copied, so a test can change it after make(). Its default
    // frame rate gives the limiter the 33333333 ns interval that the expected times rest on.
    std::shared_ptr<KYScreenShareBroadcasterOptions> options =
        std::make_shared<KYScreenShareBroadcasterOptions>();
    // Converted to I420 this is 24 bytes: 16 of luma and 4 for each of the two chroma planes.
    Nv12Frame frame{4, 4, 1};
};

// ---- frame-rate limiter --------------------------------------------------------------------------

TEST_F(BroadcasterTest, LimiterAt30FpsPassesDropsAndRestartsAsScheduled) {
    // lastTimeInterval is the time at which the next frame is due. At 30 frames a second the
    // interval is 33333333 ns. A first frame sets the due time half an interval ahead, 1000000000
    // + 16666666; a frame on schedule moves it on by a whole interval; a dropped one leaves it
    // alone.
    struct Step {
        std::uint64_t now;
        bool kept;
        std::int64_t lastTimeInterval;
    };
    // 1010000000 is before the due time 1016666666 and is dropped. 1020000000 is past it and moves
    // it to 1016666666 + 33333333 = 1049999999. 2000000000 is some 917 ms late, so the schedule
    // restarts half an interval from now instead of catching up interval by interval.
    const Step steps[] = {
        {1000000000, true, 1016666666},  {1010000000, false, 1016666666}, {1020000000, true, 1049999999},
        {1040000000, false, 1049999999}, {1050000000, true, 1083333332},  {2000000000, true, 2016666666},
    };
    auto b = make();
    for (const Step& s : steps) {
        EXPECT_EQ(b->keepFrame(s.now), s.kept) << s.now;
        EXPECT_EQ(b->lastTimeInterval(), s.lastTimeInterval) << s.now;
    }
}

// The comparison includes the due time itself: a frame at 1016666666 passes, and the schedule
// moves on by an interval instead of restarting.
TEST_F(BroadcasterTest, LimiterPassesAFrameAtExactlyTheScheduledTime) {
    auto b = make();
    ASSERT_TRUE(b->keepFrame(1000000000));
    EXPECT_TRUE(b->keepFrame(static_cast<std::uint64_t>(b->lastTimeInterval())));
    EXPECT_EQ(b->lastTimeInterval(), 1016666666 + 33333333);
}

// The second frame comes at 4933333334, well before the due time 5016666666, and would count as
// early. A jump back this large restarts the schedule instead, with the next frame due at
// 4950000000; otherwise frames would be dropped until the clock had caught up.
TEST_F(BroadcasterTest, LimiterRestartsWhenTheClockJumpsBackTwoIntervals) {
    auto b = make();
    ASSERT_TRUE(b->keepFrame(5000000000));
    EXPECT_TRUE(b->keepFrame(5000000000 - 2 * 33333333));
    EXPECT_EQ(b->lastTimeInterval(), 5000000000 - 2 * 33333333 + 16666666);
}

// At 60 frames a second frame 1 falls at 1016666666, exactly when it is due, so frames 0 and 1
// both pass and after them each odd one: 1 for frame 0 plus 300 for 1, 3 up to 599. At 30 a frame
// arrives about half an interval after its due time, so none is early.
TEST_F(BroadcasterTest, LimiterKeeps301Of600FramesAt60FpsAndEveryFrameAt30) {
    auto count = [&](std::uint64_t fps, int frames) {
        auto b = make();
        int kept = 0;
        for (int i = 0; i < frames; ++i)
            kept += b->keepFrame(1000000000 + static_cast<std::uint64_t>(i) * 1000000000 / fps) ? 1 : 0;
        return kept;
    };
    EXPECT_EQ(count(60, 600), 301);
    EXPECT_EQ(count(30, 300), 300);
}

// Without options there is no frame rate, and the limiter works with an interval of 200 ms.
// 1050000000 is before the due time 1100000000 and is dropped; 1150000000 is past it and moves the
// due time on by 200 ms.
TEST_F(BroadcasterTest, LimiterTakesAMissingFrameRateAsFive) {
    auto b = KYScreenShareBroadcaster::initWithOptions(nullptr);
    EXPECT_TRUE(b->keepFrame(1000000000));
    EXPECT_EQ(b->lastTimeInterval(), 1100000000);  // half of 200 ms ahead
    EXPECT_FALSE(b->keepFrame(1050000000));
    EXPECT_TRUE(b->keepFrame(1150000000));
    EXPECT_EQ(b->lastTimeInterval(), 1300000000);
}

// The due time set under the old rate still decides about the frame at 1020000000. The new rate
// shows in the step after it: 100 ms for 10 frames a second, added to the old due time.
TEST_F(BroadcasterTest, LimiterFollowsFrameRateChangesOnTheSharedOptions) {
    auto b = make();
    ASSERT_TRUE(b->keepFrame(1000000000));
    options->setFrameRate(10);
    EXPECT_TRUE(b->keepFrame(1020000000));
    EXPECT_EQ(b->lastTimeInterval(), 1016666666 + 100000000);
}

// The clock does not move, so the second and third frames come before the due time that the first
// one set half an interval ahead.
TEST_F(BroadcasterTest, FrameDroppedByTheLimiterIsLoggedOncePerFrame) {
    auto b = connected();
    b->sendVideoSampleBuffer(frame.sampleBuffer());
    b->sendVideoSampleBuffer(frame.sampleBuffer());  // same instant: early
    b->sendVideoSampleBuffer(frame.sampleBuffer());
    EXPECT_EQ(log->count("drop frame by framerate setting"), 2u);
    EXPECT_EQ(messages().size(), 1u);
}

// ---- memory guard --------------------------------------------------------------------------------

TEST_F(BroadcasterTest, MemoryGuardDropsOnlyAboveTheHardLimitOrOnGrowthAboveTheSoftLimit) {
    // With a baseline above zero a frame is shed in two cases: the reading is above 45 MiB, or it
    // is above 25 MiB and more than 5 MiB over the baseline. The comparisons are strict, so
    // readings exactly on a limit pass. A baseline of zero or less means that none was measured
    // yet.
    struct Row {
        std::int64_t baseline;
        std::int64_t resident;
        bool dropped;
    };
    const Row rows[] = {
        {0, 100 * MiB, false},           // no baseline yet: everything passes
        {-1, 100 * MiB, false},          //
        {20 * MiB, 30 * MiB, true},      // grew 10 MiB and above 25 MiB
        {20 * MiB, 24 * MiB, false},     // below 25 MiB
        {26 * MiB, 30 * MiB, false},     // grew only 4 MiB
        {1, 46 * MiB, true},             // above 45 MiB with any baseline
        {44 * MiB, 45 * MiB, false},     // exactly 45 MiB passes
        {45 * MiB, 45 * MiB + 1, true},  //
        {21 * MiB, 26 * MiB, false},     // growth of exactly 5 MiB passes
        {20 * MiB, 25 * MiB + 1, true},  // growth just above 5 MiB, just above 25 MiB
        {19 * MiB, 25 * MiB, false},     // exactly 25 MiB passes whatever the growth
    };
    for (const Row& r : rows) {
        // A new broadcaster for each row, because a passed frame leaves a due time behind, and in
        // the first two rows a baseline too.
        auto b = connected();
        b->evenlyMem_ = r.baseline;
        memory->bytes = r.resident;
        b->sendVideoSampleBuffer(frame.sampleBuffer());
        // The guard runs before the limiter, so a frame it sheds leaves the due time at 0. That
        // tells a shed frame from a passed one without looking at the socket.
        const bool passed = b->lastTimeInterval() != 0;
        EXPECT_EQ(!passed, r.dropped) << r.baseline << " " << r.resident;
        EXPECT_EQ(messages().size(), passed ? 1u : 0u);
        // A frame that passed without a baseline sets it to the current reading, here 100 MiB. A
        // baseline that was already there, or a shed frame, leaves the value as it was.
        EXPECT_EQ(b->evenlyMem_.load(), r.baseline > 0 || !passed ? r.baseline : r.resident);
    }
    EXPECT_FALSE(log->contains("drop frame"));  // the guard drops silently
}

TEST_F(BroadcasterTest, MemoryGuardHandsFreedMemoryBackAndReadsAgainBeforeItDrops) {
    // Before it sheds anything the guard asks the platform to hand freed memory back and reads
    // again. bytesOnceReturned is the second reading and returns counts the requests. Over the
    // baseline of 20 MiB, a first reading of 30 MiB is too much: 24 MiB on the second lets the
    // frame through, while 26 MiB is above the soft limit and 6 MiB of growth, so the frame goes.
    struct Row {
        std::int64_t resident;
        std::int64_t onceReturned;  // -1: the reading stays
        bool dropped;
        int returns;
    };
    const Row rows[] = {
        {24 * MiB, 20 * MiB, false, 0},  // below the limits: nothing handed back
        {30 * MiB, 24 * MiB, false, 1},  // the backlog's memory was still held: back below 25 MiB
        {30 * MiB, 26 * MiB, true, 1},   // still above 25 MiB and more than 5 MiB over the baseline
        {30 * MiB, -1, true, 1},         // nothing to hand back
        {46 * MiB, 30 * MiB, true, 1},   // below the hard limit now, but grown too much
        {46 * MiB, 22 * MiB, false, 1},
    };
    for (const Row& r : rows) {
        auto b = connected();
        b->evenlyMem_ = 20 * MiB;
        memory->bytes = r.resident;
        memory->bytesOnceReturned = r.onceReturned;
        memory->returns = 0;
        b->sendVideoSampleBuffer(frame.sampleBuffer());
        EXPECT_EQ(messages().empty(), r.dropped) << r.resident << " " << r.onceReturned;
        EXPECT_EQ(memory->returns.load(), r.returns) << r.resident << " " << r.onceReturned;
    }
}

// The baseline is set once, from the first converted frame whose reading is not 0. The first frame
// is sent but finds 0, the second never gets past the limiter, the third sets 20 MiB and the
// fourth does not move it. Three of the four go out.
TEST_F(BroadcasterTest, BaselineIsTheMemoryAfterTheFirstFramePastTheLimiterAndStaysFixed) {
    auto b = connected();
    memory->bytes = 0;  // memory unreadable: the baseline stays unset
    b->sendVideoSampleBuffer(frame.sampleBuffer());
    EXPECT_EQ(b->evenlyMem_.load(), 0);
    memory->bytes = 20 * MiB;
    b->sendVideoSampleBuffer(frame.sampleBuffer());  // early: dropped by the limiter
    EXPECT_EQ(b->evenlyMem_.load(), 0);
    nextFrameTime();
    b->sendVideoSampleBuffer(frame.sampleBuffer());
    EXPECT_EQ(b->evenlyMem_.load(), 20 * MiB);
    memory->bytes = 22 * MiB;
    nextFrameTime();
    b->sendVideoSampleBuffer(frame.sampleBuffer());
    EXPECT_EQ(b->evenlyMem_.load(), 20 * MiB);
    EXPECT_EQ(messages().size(), 3u);
}

// In debug mode the socket is dialled while the broadcaster is made, so no host address is
// published and sockets.last() exists at once. Going from 30 to 100 MiB breaks both limits, yet
// the second frame goes out.
TEST_F(BroadcasterTest, DebugModeSkipsTheGuardButStillMeasuresTheBaseline) {
    options->setEnableDebug(true);
    auto b = make();
    sockets.last()->simulateConnected();
    memory->bytes = 30 * MiB;
    b->sendVideoSampleBuffer(frame.sampleBuffer());
    EXPECT_EQ(b->evenlyMem_.load(), 30 * MiB);
    memory->bytes = 100 * MiB;
    nextFrameTime();
    b->sendVideoSampleBuffer(frame.sampleBuffer());
    EXPECT_EQ(messages().size(), 2u);
}

// ---- video messages ------------------------------------------------------------------------------

TEST_F(BroadcasterTest, VideoFrameGoesOutAsOneGatherWriteOfHeaderLineAndI420Payload) {
    // The header line and the I420 bytes go to the socket in one call, as two buffers. The socket
    // fake keeps the joined bytes and the payload buffer apart, so both forms can be checked.
    auto b = connected("tok-1");
    b->sendVideoSampleBuffer(frame.sampleBuffer(Value(6)));
    ASSERT_EQ(messages().size(), 1u);
    const ScriptedSocket::Write w = messages()[0];
    const Sent sent = parse(w);
    EXPECT_EQ(sent.header[KYScreenShareFrameDataTypeKey].stringValue(), "videoFrame");
    EXPECT_EQ(sent.header[KYScreenShareMediaFrameDataSizeKey], Value(24));
    EXPECT_EQ(sent.header[KYScreenShareVideoFrameWidthKey], Value(4));
    EXPECT_EQ(sent.header[KYScreenShareVideoFrameHeightKey], Value(4));
    EXPECT_EQ(sent.header[KYScreenShareVideoFrameOrientationKey], Value(6));
    // The clock starts at 1000 seconds and the header carries milliseconds.
    EXPECT_DOUBLE_EQ(sent.header[KYScreenShareVideoFrameTimestampKey].doubleValue(), 1000.0 * 1000);
    EXPECT_EQ(sent.header[KYScreenShareTokenKey].stringValue(), "tok-1");
    // Counts the keys so that an extra one does not slip in: type, size, width, height,
    // orientation, timestamp and token.
    EXPECT_EQ(sent.header.dictionaryValue().size(), 7u);
    EXPECT_EQ(sent.payload, frame.i420());
    EXPECT_EQ(w.payload.view(),
              frame.i420());  // the payload travels as its own buffer, not copied behind the head
    EXPECT_EQ(w.timeout, -1);
    // The tag is the size of the whole message, header line and payload together.
    EXPECT_EQ(w.tag, static_cast<std::int64_t>(w.bytes.size()));
}

// A value that is missing leaves its key out of the header instead of writing null, so a reader
// can tell by the key alone.
TEST_F(BroadcasterTest, VideoHeaderWithoutOrientationAttachmentHasNoOrientation) {
    auto b = connected();
    b->sendVideoSampleBuffer(frame.sampleBuffer());
    ASSERT_EQ(messages().size(), 1u);
    const Sent sent = parse(messages()[0]);
    EXPECT_EQ(sent.header.find(KYScreenShareVideoFrameOrientationKey), nullptr);
    EXPECT_EQ(sent.header.find(KYScreenShareTokenKey), nullptr);  // the host published none
}

// A target height of 0 lets the height follow the width: 8 x 8 becomes 4 x 4. The payload of 24
// bytes, 4 * 4 * 3 / 2, confirms the height, which is not checked by itself.
TEST_F(BroadcasterTest, TargetSizeChangesOnTheSharedOptionsActOnTheNextFrame) {
    auto b = connected();
    Nv12Frame large(8, 8, 2);
    b->sendVideoSampleBuffer(large.sampleBuffer());
    options->setTargetFrameSize({4, 0});
    nextFrameTime();
    b->sendVideoSampleBuffer(large.sampleBuffer());
    ASSERT_EQ(messages().size(), 2u);
    EXPECT_EQ(parse(messages()[0]).header[KYScreenShareVideoFrameWidthKey], Value(8));
    EXPECT_EQ(parse(messages()[1]).header[KYScreenShareVideoFrameWidthKey], Value(4));
    EXPECT_EQ(parse(messages()[1]).payload.size(), 24u);
}

// A sample without an image is turned away before the guard and the limiter, so it uses up no
// frame slot and sets no baseline.
TEST_F(BroadcasterTest, SampleWithoutImageBufferIsSkippedBeforeTheGates) {
    auto b = connected();
    memory->bytes = 20 * MiB;
    b->sendVideoSampleBuffer(SampleBuffer{});
    EXPECT_EQ(b->lastTimeInterval(), 0);
    EXPECT_EQ(b->evenlyMem_.load(), 0);
    EXPECT_TRUE(messages().empty());
}

// The baseline is the memory of a process that converts: a frame that produced nothing sets none.
TEST_F(BroadcasterTest, EmptyVideoFrameIsNotSentButCountsForTheGates) {
    options->setTargetFrameSize({0.5, 0});  // the width truncates to 0: a 0 x 0 frame
    auto b = connected();
    memory->bytes = 20 * MiB;
    b->sendVideoSampleBuffer(frame.sampleBuffer());
    EXPECT_TRUE(messages().empty());
    // The limiter has already scheduled the next frame, because the conversion that finds this one
    // empty comes after the gates.
    EXPECT_NE(b->lastTimeInterval(), 0);
    EXPECT_EQ(b->evenlyMem_.load(), 0);
}

// Below iOS 11 the limiter still moves on, but a video frame is not converted and an audio block
// is not written, though the connection is up. With no conversion there is no baseline either.
TEST_F(BroadcasterTest, BeforeIOS11FramesPassTheGatesButNothingIsConvertedOrSent) {
    auto b = connected();
    systemVersion->atLeast11 = false;
    memory->bytes = 20 * MiB;
    b->sendVideoSampleBuffer(frame.sampleBuffer());
    EXPECT_NE(b->lastTimeInterval(), 0);
    EXPECT_EQ(b->evenlyMem_.load(), 0);
    const std::uint8_t block[4] = {1, 2, 3, 4};
    b->onReceiveAudioData(block, 4);
    EXPECT_TRUE(messages().empty());
}

// The conversion is the only reader of a frame's planes and locks the pixel buffer around the reading:
// a count of those locks is a count of the frames converted.
TEST_F(BroadcasterTest, FramesWithoutConnectionPassTheGatesButAreNeverConverted) {
    // Two broadcasters get the same frames at the same times, one with a connection and one
    // without. Equal due times after each step show that the missing connection changes nothing in
    // the limiter.
    int conversions = 0;
    SampleBuffer counted = frame.sampleBuffer();
    counted.imageBuffer->lockBaseAddress = [&] { ++conversions; };
    auto unconnected = make();
    auto reference = connected();  // the same frames at the same times, with a connection
    memory->bytes = 20 * MiB;
    for (int i = 0; i < 12; ++i) {
        // Two frames an interval at 30 frames a second: the limiter passes every other one.
        clock->seconds = clock->seconds.load() + 1.0 / 60;
        unconnected->sendVideoSampleBuffer(counted);
        reference->sendVideoSampleBuffer(frame.sampleBuffer());
        EXPECT_EQ(unconnected->lastTimeInterval(), reference->lastTimeInterval()) << "frame " << i;
    }
    EXPECT_EQ(conversions, 0);
    EXPECT_EQ(unconnected->evenlyMem_.load(), 0) << "no frame converted, so no baseline";
    // Both limiters passed and dropped the same frames: as many as the connected one sent.
    const std::size_t passed = messages().size();
    // messages() reads the connected one's socket, the only one made. The number is kept loose
    // because 1/60 added again and again to a double can land a frame just before or just after
    // its due time.
    EXPECT_GT(passed, 1u);
    EXPECT_LT(passed, 12u);
    // Both broadcasters write to the same log, so a dropped frame shows up twice.
    EXPECT_EQ(log->count("drop frame by framerate setting"), 2 * (12 - passed));
}

// Connecting counts as a connection: after the redial the frame is converted although the peer has
// not answered. The clock moves before each further frame, because one dropped by the limiter
// would look just like one left unconverted for want of a connection.
TEST_F(BroadcasterTest, AFrameIsConvertedOnlyWhileAConnectionIsUp) {
    int conversions = 0;
    SampleBuffer counted = frame.sampleBuffer();
    counted.imageBuffer->lockBaseAddress = [&] { ++conversions; };
    auto b = connected();
    b->sendVideoSampleBuffer(counted);
    EXPECT_EQ(conversions, 1);
    sockets.last()->simulateDisconnect(std::nullopt);
    nextFrameTime();
    b->sendVideoSampleBuffer(counted);
    EXPECT_EQ(conversions, 1);
    b->hostPrepareToStart();  // dialling: frames queue on the new connection
    nextFrameTime();
    b->sendVideoSampleBuffer(counted);
    EXPECT_EQ(conversions, 2);
    b->broadcastFinished();
    nextFrameTime();
    b->sendVideoSampleBuffer(counted);
    EXPECT_EQ(conversions, 2);
}

// sendVideoFrame goes past the guard and the limiter: three frames in one instant all go out, and
// neither the due time nor the baseline moves. The target size and the connection's token still
// apply.
TEST_F(BroadcasterTest, FrameSentDirectlyIsConvertedAtTheTargetSizeWithoutTouchingTheGates) {
    options->setTargetFrameSize({4, 0});
    Nv12Frame large(8, 8, 2);
    auto b = connected("tok-2");
    memory->bytes = 20 * MiB;
    for (int i = 0; i < 3; ++i) b->sendVideoFrame(*large.sampleBuffer().imageBuffer, Value(3));
    EXPECT_EQ(b->lastTimeInterval(), 0);
    EXPECT_EQ(b->evenlyMem_.load(), 0);
    ASSERT_EQ(messages().size(), 3u);
    const Sent sent = parse(messages()[2]);
    EXPECT_EQ(sent.header[KYScreenShareVideoFrameWidthKey], Value(4));
    EXPECT_EQ(sent.header[KYScreenShareVideoFrameOrientationKey], Value(3));
    EXPECT_EQ(sent.header[KYScreenShareTokenKey].stringValue(), "tok-2");
    EXPECT_EQ(sent.payload.size(), 24u);
}

// ---- initialisation, options and notifications ----------------------------------------------------

TEST_F(BroadcasterTest, DesiredSampleRateOf16000OrLessBecomes44100) {
    // 16000 is the highest value that is replaced and 16001 the lowest that is taken as given.
    // Zero and negative values fall on the replaced side.
    const std::pair<std::int32_t, std::int32_t> cases[] = {
        {16000, 44100}, {16001, 16001}, {48000, 48000}, {0, 44100}, {-48000, 44100}, {44100, 44100},
    };
    for (auto [given, used] : cases) {
        options->desiredSampleRate = given;
        EXPECT_EQ(make()->desiredSampleRate(), used) << given;
    }
}

TEST_F(BroadcasterTest, InitialisationLogsTheGroupOpensItsSettingsAndPostsStarted) {
    options->needAudioSampleBuffer = true;
    auto b = make();
    EXPECT_EQ(log->count("appgroup : group.test.broadcaster"), 1u);
    EXPECT_EQ(b->userDefaults(), settings.open(std::string(kGroup)));
    EXPECT_EQ(b->options(), options);  // the very object, not a copy
    EXPECT_TRUE(b->needAudioSampleBuffer());
    EXPECT_FALSE(b->needMicAudioSampleBuffer());
    EXPECT_EQ(notifications->posted(),
              std::vector<std::string>{scoped(KYRTCScreenShareBroadcastStartedNotification)});
    // Outside debug mode making a broadcaster dials nothing; it announces itself and waits for the
    // host to publish an address.
    EXPECT_TRUE(sockets.made.empty());
    options->needAudioSampleBuffer = false;  // fixed at initialisation
    EXPECT_TRUE(b->needAudioSampleBuffer());
}

TEST_F(BroadcasterTest, MissingOptionsReadAsZerosWithTheDefaultRateAndAnUnnamedStore) {
    auto b = KYScreenShareBroadcaster::initWithOptions(nullptr);
    EXPECT_EQ(log->count("appgroup : (null)"), 1u);
    EXPECT_EQ(b->userDefaults(), settings.open(std::nullopt));
    EXPECT_EQ(b->desiredSampleRate(), 44100);
    EXPECT_FALSE(b->needAudioSampleBuffer());
    EXPECT_TRUE(sockets.made.empty());
    b->sendVideoSampleBuffer(frame.sampleBuffer());  // target 0 x 0, guard on, no connection
    // The clock stands at 1000 s, which is 1000000000000 ns. A missing frame rate is taken as five
    // a second, so the next frame is due half of 200 ms later. The due time is set even though no
    // connection exists.
    EXPECT_EQ(b->lastTimeInterval(), 1000000000000 + 100000000);
}

// Started for the group alone (the host answers any broadcast of it); the others for the group, then for
// this broadcast alone, in that order.
TEST_F(BroadcasterTest, LifecycleOperationsPostTheirNotifications) {
    auto b = make();
    b->broadcastPaused();
    b->broadcastResumed();
    b->broadcastFinished();
    // A second finish posts its two notifications again, which is why the finished pair appears
    // twice in the expected list.
    b->broadcastFinished();
    // A name is built as notification, then a slash and the group, then a # and the broadcast's id
    // for the form that means this broadcast alone.
    const std::string own = "#" + b->identity().id;
    const std::string group = std::string("/") + kGroup;
    const std::vector<std::string> expected = {KYRTCScreenShareBroadcastStartedNotification + group,
                                               KYRTCScreenShareBroadcastPausedNotification + group,
                                               KYRTCScreenShareBroadcastPausedNotification + group + own,
                                               KYRTCScreenShareBroadcastResumedNotification + group,
                                               KYRTCScreenShareBroadcastResumedNotification + group + own,
                                               KYRTCScreenShareBroadcastFinishedNotification + group,
                                               KYRTCScreenShareBroadcastFinishedNotification + group + own,
                                               KYRTCScreenShareBroadcastFinishedNotification + group,
                                               KYRTCScreenShareBroadcastFinishedNotification + group + own};
    EXPECT_EQ(notifications->posted(), expected);
}

// Without a group the slash part is left out, while the id part stays: the finish is posted bare
// and with the # and id.
TEST_F(BroadcasterTest, WithoutAnAppGroupTheBareNamesArePosted) {
    auto b = KYScreenShareBroadcaster::initWithOptions(nullptr);
    b->broadcastFinished();
    EXPECT_EQ(notifications->posted(),
              (std::vector<std::string>{
                  KYRTCScreenShareBroadcastStartedNotification, KYRTCScreenShareBroadcastFinishedNotification,
                  std::string(KYRTCScreenShareBroadcastFinishedNotification) + "#" + b->identity().id}));
}

// The start time is taken from the clock when the broadcaster is made. The clock is moved by a
// second between the two so that isNewerThan has a difference to decide on.
TEST_F(BroadcasterTest, EachBroadcasterHasAnIdentityOfItsOwnFromWhenItBegan) {
    auto first = make();
    clock->seconds = clock->seconds.load() + 1;
    auto second = make();
    EXPECT_EQ(first->identity().id.size(), 16u);
    EXPECT_NE(first->identity().id, second->identity().id);
    EXPECT_EQ(second->identity().startedAt, clock->seconds.load());
    EXPECT_TRUE(second->identity().isNewerThan(first->identity()));
    EXPECT_FALSE(first->identity().isNewerThan(second->identity()));
}

TEST_F(BroadcasterTest, ASettingsStoreThatIsNotSharedIsReportedWithItsReason) {
    // The reason sits on the store that the broadcaster opens for this group, so it has to be set
    // before make(). The second group opens another store, which carries no reason, and nothing is
    // logged.
    settings.open(std::string(kGroup))->setUnsharedReason("the app group name is not a plain name");
    make();
    EXPECT_EQ(log->count("Screen sharing is unavailable: the app group name is not a plain name"), 1u);
    log->clear();
    options->appGroup = "group.shared";
    make();
    EXPECT_FALSE(log->contains("Screen sharing is unavailable"));
}

// ---- the connection --------------------------------------------------------------------------------

TEST_F(BroadcasterTest, DebugModeDialsTheDebugPortAtOnceAndIgnoresTheHost) {
    // A host address and token are published to show that debug mode uses neither: the port stays
    // 8982 and the header has no token. The host's later answer does not open a second socket
    // either.
    options->setEnableDebug(true);
    publish("127.0.0.1", 50123, "tok-1");
    auto b = make();
    ASSERT_EQ(sockets.made.size(), 1u);
    EXPECT_EQ(sockets.last()->connectedHost, "127.0.0.1");
    EXPECT_EQ(sockets.last()->connectedPort, 8982);
    EXPECT_EQ(notifications->posted(),
              std::vector<std::string>{scoped(KYRTCScreenShareBroadcastStartedNotification)});
    b->hostPrepareToStart();
    EXPECT_EQ(sockets.made.size(), 1u);
    sockets.last()->simulateConnected();
    b->sendVideoSampleBuffer(frame.sampleBuffer());
    ASSERT_EQ(messages().size(), 1u);
    EXPECT_EQ(parse(messages()[0]).header.find(KYScreenShareTokenKey), nullptr);
}

TEST_F(BroadcasterTest, HostPortIsReadAsASigned32BitNumberAndZeroMeansNoConnection) {
    // An empty `dialled` means that no socket may be made at all, not that one is made and fails.
    struct Case {
        Value port;
        std::optional<std::uint16_t> dialled;
    };
    // The number is cut twice. 65536 + 8982 = 74518 fits into 32 bits, and its low 16 bits are
    // 8982. 4294967296 + 7 is cut to 32 bits first and leaves 7, while 4294967296 alone leaves 0
    // and counts as no port.
    const Case cases[] = {
        {Value(50123), 50123},
        {Value("50123"), 50123},       // digits in a string convert
        {Value(50123.9), 50123},       //
        {Value(65536 + 8982), 8982},   // the socket takes the low 16 bits
        {Value(4294967296LL + 7), 7},  // narrowed to 32 bits first
        {Value(4294967296LL), std::nullopt},
        {Value(0), std::nullopt},
        {Value("port"), std::nullopt},
        {Value(), std::nullopt},  // missing
    };
    for (const Case& c : cases) {
        auto b = make();
        // Sockets of earlier rows stay in the list, so a row compares with the count before it
        // dialled.
        const std::size_t before = sockets.made.size();
        publish("127.0.0.1", c.port);
        b->hostPrepareToStart();
        if (!c.dialled) {
            EXPECT_EQ(sockets.made.size(), before) << c.port.description();
            EXPECT_EQ(b->serverSocket(), nullptr);
            continue;
        }
        ASSERT_EQ(sockets.made.size(), before + 1) << c.port.description();
        EXPECT_EQ(sockets.last()->connectedPort, *c.dialled);
        // The socket is kept as the current one while it is still connecting, which is what lets
        // frames queue on it.
        EXPECT_EQ(sockets.last()->state, ScriptedSocket::State::Connecting);
        EXPECT_EQ(b->serverSocket(), sockets.last());
    }
}

// The host's name goes to the socket as it was published and is not turned into an address first.
// The queue made last is the one the socket got, apart from the link queue.
TEST_F(BroadcasterTest, HostValueIsPassedUnchangedOnTheSocketsOwnQueue) {
    auto b = make();
    publish("localhost", 50123);
    b->hostPrepareToStart();
    ASSERT_EQ(sockets.made.size(), 1u);
    EXPECT_EQ(sockets.last()->connectedHost, "localhost");
    EXPECT_EQ(queues.back()->label(), "screen.broadcaster.socket.data.queue");
    sockets.last()->simulateConnected();
    const auto lines = log->lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().rfind("Client Success ", 0), 0u);
    EXPECT_NE(lines.back().find("KYScreenShareBroadcaster::socketDidConnectToHost"), std::string::npos);
}

// A refused socket has been made and is counted, but it is not kept as the connection. With no
// connection left over, the next answer from the host starts afresh with the new address.
TEST_F(BroadcasterTest, ImmediateConnectFailureIsLoggedAndLeavesNoConnectionSoTheNextAnswerDialsAgain) {
    auto b = make();
    publish(Value(), 50123);  // no host: the socket refuses at once
    b->hostPrepareToStart();
    ASSERT_EQ(sockets.made.size(), 1u);
    EXPECT_EQ(log->count("Client Error connecting: " +
                         Error::withDescription("ScriptedSocket", 1, "no host").description()),
              1u);
    EXPECT_EQ(b->serverSocket(), nullptr);
    publish("127.0.0.1", 50123);
    b->hostPrepareToStart();
    ASSERT_EQ(sockets.made.size(), 2u);
    EXPECT_EQ(b->serverSocket(), sockets.last());
    EXPECT_EQ(sockets.last()->connectedPort, 50123);
}

// The frame sent while unconnected is not written, but it does pass the limiter. That is why the
// clock has to move before the frame on the second connection, which would otherwise come too
// early.
TEST_F(BroadcasterTest, ADisconnectOfTheCurrentConnectionEmptiesItAndTheNextHostAnswerDialsAgain) {
    auto b = connected();
    const Error lost = Error::withDescription("ScriptedSocket", 57, "connection lost");
    sockets.last()->simulateDisconnect(lost);
    EXPECT_EQ(log->count("Client DidDisconnect failed: " + lost.description()), 1u);
    EXPECT_EQ(b->serverSocket(), nullptr);
    b->sendVideoSampleBuffer(frame.sampleBuffer());  // no connection: dropped
    EXPECT_TRUE(messages().empty());

    b->hostPrepareToStart();
    ASSERT_EQ(sockets.made.size(), 2u);
    EXPECT_EQ(b->serverSocket(), sockets.last());
    sockets.last()->simulateConnected();
    nextFrameTime();
    b->sendVideoSampleBuffer(frame.sampleBuffer());
    EXPECT_EQ(messages().size(), 1u);
}

// A disconnect is reported by a socket that may have been replaced meanwhile. It may clear the
// connection only if it comes from the current socket; otherwise a late report would throw away a
// connection that works.
TEST_F(BroadcasterTest, TheDisconnectOfAReplacedConnectionLeavesTheCurrentOne) {
    auto b = connected();
    auto first = sockets.last();
    b->connectToServer("127.0.0.1", 50124);
    auto second = sockets.last();
    ASSERT_NE(first, second);
    first->simulateDisconnect(Error::withDescription("ScriptedSocket", 57, "late"));
    EXPECT_EQ(b->serverSocket(), second);
}

TEST_F(BroadcasterTest, ASocketThePlatformFailedToMakeIsLoggedAndNeverUsed) {
    // Kept so that each round can go from a failing maker back to the one that produces scripted
    // sockets.
    const Platform::SocketMaker working = platform->socketMaker;
    // A maker that returns null and a maker that is not set at all must end the same way: one
    // logged error and no connection.
    const std::pair<const char*, Platform::SocketMaker> failing[] = {
        {"a maker that makes none",
         [](std::weak_ptr<AsyncSocketDelegate>, SerialQueuePtr) -> AsyncSocketPtr { return nullptr; }},
        {"no maker at all", nullptr},
    };
    for (const auto& [name, maker] : failing) {
        SCOPED_TRACE(name);
        log->clear();
        platform->socketMaker = maker;
        auto b = make();
        publish("127.0.0.1", 50123);
        b->hostPrepareToStart();
        EXPECT_EQ(log->count("Client Error connecting: " +
                             Error::withDescription(kSocketErrorDomain, SocketErrorCode::NoSocketMade,
                                                    "the platform made no socket")
                                 .description()),
                  1u);
        EXPECT_EQ(b->serverSocket(), nullptr);
        const std::uint8_t block[4] = {1, 2, 3, 4};
        b->onReceiveAudioData(block, sizeof block);
        // An audio block handed over now is counted as dropped, which shows that the missing
        // socket is treated as no connection and is not written to.
        EXPECT_EQ(b->statistics().audioBlocksDroppedUnconnected, 1u);

        platform->socketMaker = working;
        b->hostPrepareToStart();  // the host's next answer dials again
        ASSERT_NE(b->serverSocket(), nullptr);
        EXPECT_EQ(b->serverSocket(), sockets.last());
        b->broadcastFinished();
    }
}

TEST_F(BroadcasterTest, EveryConnectionOpensWithTheHelloLineCarryingItsToken) {
    auto b = make();
    publish("127.0.0.1", 50123, "tok-1");
    b->hostPrepareToStart();
    // Written while connecting, before any frame could be; the socket holds it until it knows the peer.
    EXPECT_TRUE(sockets.last()->peerChecked);
    ASSERT_EQ(sockets.last()->writes.size(), 1u);
    // The hello names the broadcast by its id and its start, the clock's 1000 s. Its data size is
    // 0 because no payload follows the line.
    const std::string named = R"({"broadcast":")" + b->identity().id + R"(","broadcastStart":1000.0,)";
    const std::string hello = named + R"("dataSize":0,"dataType":"hello","token":"tok-1"})"
                                      "\r\n";
    EXPECT_EQ(sockets.last()->writes[0].bytes, hello);
    EXPECT_EQ(sockets.last()->writes[0].tag, static_cast<std::int64_t>(hello.size()));

    // Dialling directly without a token leaves the key out, even though the settings still hold
    // tok-1: the token comes with the call, not from the store.
    b->connectToServer("127.0.0.1", 50124);  // no token
    ASSERT_EQ(sockets.last()->writes.size(), 1u);
    EXPECT_EQ(sockets.last()->writes[0].bytes, named + R"("dataSize":0,"dataType":"hello"})"
                                                       "\r\n");
}

// ---- the repeated started notification -----------------------------------------------------------

TEST_F(BroadcasterTest, WhileUnconnectedTheStartedNotificationIsRepeatedOnTheLinkQueue) {
    // advance(0.5) runs what falls due within half a second and returns how many jobs that was. A
    // steady 1 shows that the job arms itself again, even while connecting or connected, when it
    // has nothing to announce. Only so can it start announcing again after a disconnect.
    auto b = make();
    ASSERT_NE(linkQueue(), nullptr);
    const std::string started = scoped(KYRTCScreenShareBroadcastStartedNotification);
    auto startedCount = [&] {
        auto posted = notifications->posted();
        return std::count(posted.begin(), posted.end(), started);
    };
    EXPECT_EQ(startedCount(), 1);
    // Making the broadcaster posted the first notification, so the count equals the round number
    // after each repeat.
    for (int round = 2; round <= 4; ++round) {
        EXPECT_EQ(linkQueue()->advance(0.5), 1u) << "one repeat waits at a time";
        EXPECT_EQ(startedCount(), round);
    }
    publish("127.0.0.1", 50123);
    b->hostPrepareToStart();
    EXPECT_EQ(linkQueue()->advance(0.5), 1u);
    EXPECT_EQ(startedCount(), 4) << "connecting: nothing to announce";
    sockets.last()->simulateConnected();
    EXPECT_EQ(linkQueue()->advance(0.5), 1u);
    EXPECT_EQ(startedCount(), 4);

    sockets.last()->simulateDisconnect(Error::withDescription("ScriptedSocket", 57, "host gone"));
    EXPECT_EQ(linkQueue()->advance(0.5), 1u);
    EXPECT_EQ(startedCount(), 5) << "unconnected again";
    EXPECT_EQ(notifications->posted().back(), started);
}

// ---- the link tick: keepalive and the waiting line --------------------------------------------------

TEST_F(BroadcasterTest, AConnectionQuietForASecondGetsAKeepaliveLineButNotWhilePaused) {
    // The clock says how long the connection has been quiet and the queue fires the check, so a
    // test has to move both. After the frame only half a second has passed at the next check,
    // which is too short for a keepalive.
    auto b = connected(Value("tok-9"));
    auto keepalives = [&] {
        std::size_t n = 0;
        for (const auto& write : messages())
            if (parse(write).header[KYScreenShareFrameDataTypeKey].stringValue() == kKeepaliveDataType) ++n;
        return n;
    };
    auto tickAfter = [&](double seconds) {
        clock->seconds = clock->seconds.load() + seconds;
        EXPECT_EQ(linkQueue()->advance(0.5), 1u);
    };
    tickAfter(0.5);
    EXPECT_EQ(keepalives(), 0u) << "the hello went out half a second ago";
    tickAfter(0.5);
    ASSERT_EQ(keepalives(), 1u);
    EXPECT_EQ(messages().back().bytes, R"({"dataSize":0,"dataType":"keepalive","token":"tok-9"})"
                                       "\r\n");
    nextFrameTime();
    b->sendVideoSampleBuffer(frame.sampleBuffer());
    tickAfter(0.5);
    EXPECT_EQ(keepalives(), 1u) << "a frame went out since";

    b->broadcastPaused();
    // Three seconds of silence, three times what would bring a keepalive on a broadcast that is
    // not paused.
    for (int i = 0; i < 6; ++i) tickAfter(0.5);
    EXPECT_EQ(keepalives(), 1u) << "the host takes a paused broadcaster's silence for the pause";
    b->broadcastResumed();
    // The last write lies more than three seconds back, so the first check after resuming writes a
    // line at once.
    tickAfter(0.5);
    EXPECT_EQ(keepalives(), 2u);
    EXPECT_EQ(b->statistics().keepalivesWritten, 2u);
    EXPECT_EQ(b->statistics().videoMessagesWritten, 1u) << "keepalives are not messages of the stream";
}

TEST_F(BroadcasterTest, AnUnconnectedBroadcasterSaysWhyItWaitsOnceThenEveryTenSeconds) {
    // The line is written by the link queue's check. It comes when the reason is new or when ten
    // seconds have passed since the last one, so a long wait does not fill the log.
    constexpr const char* kWaiting = "Waiting for the host, frames and audio are dropped meanwhile: ";
    auto b = make();
    auto linesWith = [&](const std::string& fragment) {
        const auto lines = log->lines();
        return std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.find(fragment) != std::string::npos;
        });
    };
    auto tickAfter = [&](double seconds) {
        clock->seconds = clock->seconds.load() + seconds;
        EXPECT_EQ(linkQueue()->advance(0.5), 1u);
    };
    tickAfter(0.5);
    EXPECT_EQ(linesWith(std::string(kWaiting) + "no answer from the host yet"), 1);
    // 19 steps of half a second end at 9.5 s after the first line; the step after the loop reaches
    // the ten seconds.
    for (int i = 0; i < 19; ++i) tickAfter(0.5);
    EXPECT_EQ(linesWith(kWaiting), 1) << "9.5 s: still the one line";
    tickAfter(0.5);
    EXPECT_EQ(linesWith(kWaiting), 2) << "10 s on";

    // The broadcaster has been told that the host is there but finds no host and port 0, so there
    // is nothing to dial and the reason changes.
    publish(Value(), 0);  // a host that answered with nothing to dial
    b->hostPrepareToStart();
    tickAfter(0.5);
    EXPECT_EQ(linesWith(std::string(kWaiting) +
                        "the host answered, but its address could not be read from the app group's settings"),
              1)
        << "a new reason is told at once";

    // A peer that is not this user's: refused as the connection comes up, before anything went out.
    publish("127.0.0.1", 50123, "tok");
    b->hostPrepareToStart();
    // The check of the peer's user happens when the connection comes up. The hello with its token
    // was queued while connecting, so no completed write means that the token has not left either.
    sockets.last()->peerUid = 65534;
    sockets.last()->simulateConnected();
    EXPECT_EQ(sockets.last()->writesCompleted(), 0u);
    EXPECT_EQ(b->serverSocket(), nullptr);
    EXPECT_EQ(b->statistics().peersRefusedOtherUser, 1u);
    EXPECT_EQ(linesWith("Refused the peer at 127.0.0.1:50123 before sending anything"), 1);
    tickAfter(0.5);
    EXPECT_EQ(linesWith(std::string(kWaiting) + "the peer at 127.0.0.1:50123 was refused"), 1);

    publish("127.0.0.1", 50124, "tok");
    b->hostPrepareToStart();
    sockets.last()->simulateConnected();
    const auto lines = linesWith(kWaiting);
    // 15 seconds, longer than the ten after which a waiting broadcaster would repeat its line.
    for (int i = 0; i < 30; ++i) tickAfter(0.5);
    EXPECT_EQ(linesWith(kWaiting), lines) << "connected: nothing to say";
}

// The memory guard's baseline must include the conversion's own memory: taken before any conversion
// (frames dropped unconnected), it would shed frames the guard passes once the conversion runs.
TEST_F(BroadcasterTest, AConnectAfterALongUnconnectedStartShedsNothingTheGuardPasses) {
    auto b = make();
    // The limiter passes these 60 frames, but without a connection none is converted, so this
    // reading does not become the baseline.
    memory->bytes = 20 * MiB;  // the process before it converts anything
    for (int i = 0; i < 60; ++i) {
        nextFrameTime();
        b->sendVideoSampleBuffer(frame.sampleBuffer());
    }
    EXPECT_EQ(b->evenlyMem_.load(), 0);
    publish("127.0.0.1", 50123);
    b->hostPrepareToStart();
    sockets.last()->simulateConnected();
    // With a baseline of 20 MiB this reading would be 6 MiB of growth and above 25 MiB, and frames
    // would be shed. Measured after the first conversion the baseline is 26 MiB, and the same
    // reading shows no growth.
    memory->bytes = 26 * MiB;  // the conversion's scratch and pooled blocks, from the first frame on
    for (int i = 0; i < 30; ++i) {
        nextFrameTime();
        b->sendVideoSampleBuffer(frame.sampleBuffer());
    }
    EXPECT_EQ(b->evenlyMem_.load(), 26 * MiB);
    EXPECT_EQ(b->statistics().framesDroppedByMemoryGuard, 0u);
    EXPECT_EQ(messages().size(), 30u);
}

// The check that was already waiting still runs once, which is the 1, but it posts nothing and
// does not arm itself again, which is the 0.
TEST_F(BroadcasterTest, AfterTheFinishNoStartedNotificationGoesOutAgain) {
    auto b = make();
    b->broadcastFinished();
    const auto posted = notifications->posted();
    EXPECT_EQ(linkQueue()->advance(0.5), 1u);
    EXPECT_EQ(linkQueue()->advance(0.5), 0u) << "the repeats end";
    EXPECT_EQ(notifications->posted(), posted);
    // A finish posts the group's name and then the broadcast's own, so the group's is the last but
    // one.
    EXPECT_EQ(posted[posted.size() - 2], scoped(KYRTCScreenShareBroadcastFinishedNotification));
}

// The waiting job must not keep the broadcaster alive. It runs once more after the reset, finds it
// gone, posts nothing and is not armed again.
TEST_F(BroadcasterTest, ABroadcasterThatIsGoneRepeatsNothing) {
    auto b = make();
    b.reset();
    const auto posted = notifications->posted();
    EXPECT_EQ(linkQueue()->advance(0.5), 1u);
    EXPECT_EQ(linkQueue()->advance(0.5), 0u);
    EXPECT_EQ(notifications->posted(), posted);
}

// The first finish takes the connection away, so the second has no socket to disconnect. A frame
// sent afterwards does not reach the old socket.
TEST_F(BroadcasterTest, FinishDisconnectsOnceAndASecondFinishFindsNoConnection) {
    auto b = connected();
    auto socket = sockets.last();
    b->broadcastFinished();
    EXPECT_EQ(socket->disconnectCalls, 1);
    EXPECT_EQ(log->count("Client DidDisconnect success"), 1u);
    EXPECT_EQ(b->serverSocket(), nullptr);
    b->broadcastFinished();
    EXPECT_EQ(socket->disconnectCalls, 1);
    b->sendVideoSampleBuffer(frame.sampleBuffer());
    EXPECT_TRUE(messagesOn(*socket).empty());
}

// A new dial disconnects the socket it replaces, so one connection is left. The frame sent
// afterwards shows which socket is written to.
TEST_F(BroadcasterTest, ConnectingAgainDisconnectsTheOldSocketAndWritesOnlyToTheNewOne) {
    auto b = connected();
    auto first = sockets.last();
    b->connectToServer("127.0.0.1", 50124);
    ASSERT_EQ(sockets.made.size(), 2u);
    EXPECT_EQ(first->disconnectCalls, 1);
    sockets.last()->simulateConnected();
    b->sendVideoSampleBuffer(frame.sampleBuffer());
    EXPECT_TRUE(messagesOn(*first).empty());
    EXPECT_EQ(messages().size(), 1u);
}

TEST_F(BroadcasterTest, EveryHeaderCarriesTheTokenOfItsOwnConnection) {
    // The token belongs to the connection it was dialled with. The audio block has the same size
    // on both connections on purpose: a header line kept from the first one would still carry
    // tok-1 on the second.
    options->needAudioSampleBuffer = true;
    auto b = connected("tok-1");
    const std::uint8_t block[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    b->sendVideoSampleBuffer(frame.sampleBuffer());
    b->onReceiveAudioData(block, 8);
    b->broadcastFinished();
    publish("127.0.0.1", 50124, "tok-2");
    b->hostPrepareToStart();
    sockets.last()->simulateConnected();
    nextFrameTime();
    b->sendVideoSampleBuffer(frame.sampleBuffer());
    b->onReceiveAudioData(block, 8);

    ASSERT_EQ(sockets.made.size(), 2u);
    // The first socket was dialled with tok-1 and the second with tok-2; each holds one video and
    // one audio message after its hello.
    for (std::size_t s = 0; s < 2; ++s) {
        ASSERT_EQ(messagesOn(*sockets.made[s]).size(), 2u);
        for (const auto& w : messagesOn(*sockets.made[s]))
            EXPECT_EQ(parse(w).header[KYScreenShareTokenKey].stringValue(), s == 0 ? "tok-1" : "tok-2");
    }
}

// A socket for the handoff test: thread-safe, it checks each write against the connection it belongs to.
class HandoffSocket final : public AsyncSocket {
public:
    bool acceptOnLoopback(std::uint16_t, Error*) override { return false; }
    bool connectToHost(const std::string& host, std::uint16_t, Error*) override {
        std::lock_guard lock(mutex_);
        // The test passes the same name as host and as token, so the socket can work out from its
        // host which token its writes must carry.
        expectedToken_ = "\"token\":\"" + host + "\"";
        return true;
    }
    bool requireSameUserPeer() override { return true; }  // the peers it fakes are all this user's
    void readDataToData(const Data&, double, std::int64_t) override {}
    void readDataToData(const Data&, double, std::size_t, std::int64_t) override {}
    void readDataToLength(std::size_t, double, std::int64_t) override {}
    void readData(double, std::int64_t) override {}
    void writeData(const Data& head, const Data& payload, double, std::int64_t) override {
        // The hello is written by the replacing thread and audio by the sending one, so the lock
        // guards the counters and the order in which they are judged.
        std::lock_guard lock(mutex_);
        const bool hello = head.view().find(R"("dataType":"hello")") != std::string_view::npos;
        if (hello != (writes == 0)) ++outOfOrderHellos;  // the hello, and only the hello, comes first
        ++writes;
        if (disconnected_) ++writesAfterDisconnect;
        // A foreign write has another connection's token or the wrong size: an audio block in this
        // test is 8 bytes and a hello has none.
        if (head.view().find(expectedToken_) == std::string_view::npos || payload.size() != (hello ? 0 : 8))
            ++foreignWrites;
    }
    void countWritesOnly() override {}
    std::uint64_t writesCompleted() const override { return 0; }
    void disconnect() override {
        // From here on writeData counts a write as late. The shared lock makes before and after
        // clear for a write that runs at the same time.
        std::lock_guard lock(mutex_);
        disconnected_ = true;
    }
    std::string localHost() const override { return ""; }
    std::uint16_t localPort() const override { return 0; }
    bool isConnected() const override { return true; }

    // Read without the lock, but only after the sending thread has been joined and no more writes
    // can come.
    int writes = 0;
    int writesAfterDisconnect = 0;
    int foreignWrites = 0;
    int outOfOrderHellos = 0;

private:
    std::mutex mutex_;
    std::string expectedToken_;
    bool disconnected_ = false;
};

// A send may pick up the connection just before it is replaced. The write must then still land
// before that socket's disconnect, or not happen at all, and its header must carry the token of
// the socket that it goes to.
TEST_F(BroadcasterTest, SendsRacingAConnectionHandoffNeverWriteToADisconnectedOrForeignSocket) {
    std::vector<std::shared_ptr<HandoffSocket>> made;
    platform->socketMaker = [&](std::weak_ptr<AsyncSocketDelegate>, SerialQueuePtr) -> AsyncSocketPtr {
        made.push_back(std::make_shared<HandoffSocket>());  // on the replacing thread only
        return made.back();
    };
    auto b = make();
    std::atomic<bool> replacing{true};
    std::atomic<int> sent{0};
    std::thread sender([&] {
        const std::uint8_t block[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        // The upper bound ends the thread even if the flag were never cleared.
        for (int i = 0; i < 5000000 && replacing.load(); ++i) {
            b->onReceiveAudioData(block, 8);
            sent.fetch_add(1);
        }
    });
    // Hand the connection over and over while the sender runs, letting a few sends land on each one.
    constexpr int kHandoffs = 500;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (int i = 0; i < kHandoffs; ++i) {
        const std::string name = "c" + std::to_string(i);
        b->connectToServer(name, 50000, name);  // the token names its connection
        // Waits until five more sends have been attempted since this handoff, so the race has a
        // chance on each connection. The deadline covers all 500 handoffs together: on a slow
        // machine the rest get fewer sends, but the test does not fail for it.
        const int before = sent.load();
        while (sent.load() < before + 5 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
    }
    // Finishes while the sender is still running, so going from a connection to none is raced as
    // well.
    b->broadcastFinished();
    replacing = false;
    sender.join();

    ASSERT_EQ(made.size(), static_cast<std::size_t>(kHandoffs));
    int writes = 0;
    for (const auto& socket : made) {
        // One write on each socket is the hello; what is left are the sender's audio blocks. The
        // check that some exist makes sure that the zeros above were earned by real sends.
        writes += socket->writes - 1;
        EXPECT_EQ(socket->outOfOrderHellos, 0);
        EXPECT_EQ(socket->writesAfterDisconnect, 0);
        EXPECT_EQ(socket->foreignWrites, 0);
    }
    EXPECT_GT(writes, 0);
}

// ---- audio ----------------------------------------------------------------------------------------

TEST_F(BroadcasterTest, AudioOffCreatesNoReceiverAndSendsNothing) {
    // The microphone option alone changes nothing: without application audio on, both kinds of
    // buffer are ignored before a receiver is made.
    options->needMicAudioSampleBuffer = true;
    auto b = connected();
    const Pcm16Audio audio = Pcm16Audio::constant(44100, 1024, 100);
    b->sendAudioAppSampleBuffer(audio.sampleBuffer());
    b->sendAudioMicSampleBuffer(audio.sampleBuffer());
    EXPECT_FALSE(b->hasAudioReceiver());
    EXPECT_TRUE(messages().empty());
}

TEST_F(BroadcasterTest, ApplicationBlockAtTheRequestedRateGoesOutUnchanged) {
    // With the source at the requested rate there is nothing to resample, so the payload must
    // equal the input byte for byte. 960 frames of two channels at 2 bytes a sample make 3840
    // bytes.
    options->needAudioSampleBuffer = true;
    options->desiredSampleRate = 48000;
    auto b = connected();
    std::vector<std::int16_t> samples(960 * 2);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::int16_t>(i * 31 - 20000);
    const Pcm16Audio audio(48000, samples);
    b->sendAudioAppSampleBuffer(audio.sampleBuffer());
    EXPECT_TRUE(b->hasAudioReceiver());
    ASSERT_EQ(messages().size(), 1u);
    const Sent sent = parse(messages()[0]);
    EXPECT_EQ(sent.header[KYScreenShareAudioSampleRateKey], Value(48000));
    EXPECT_EQ(sent.header[KYScreenShareMediaFrameDataSizeKey], Value(3840));
    EXPECT_TRUE(sent.payload == audio.bytes());
}

TEST_F(BroadcasterTest, MicrophoneIsMixedInOnlyWhenItsOptionIsOn) {
    // The microphone is constant 1000 and the application 0, so a mixed block is the mean, 500,
    // while an unmixed one stays 0. The microphone buffer by itself sends nothing; the
    // application's buffer is what brings a block out.
    const Pcm16Audio mic = Pcm16Audio::constant(44100, 256, 1000);
    const Pcm16Audio app = Pcm16Audio::constant(44100, 256, 0);
    for (bool micOn : {false, true}) {
        options->needAudioSampleBuffer = true;
        options->needMicAudioSampleBuffer = micOn;
        auto b = connected();
        b->sendAudioMicSampleBuffer(mic.sampleBuffer());
        EXPECT_EQ(b->hasAudioReceiver(), micOn);  // an ignored microphone buffer makes no receiver
        EXPECT_TRUE(messages().empty());
        b->sendAudioAppSampleBuffer(app.sampleBuffer());
        ASSERT_EQ(messages().size(), 1u);
        EXPECT_TRUE(parse(messages()[0]).payload ==
                    (micOn ? Pcm16Audio::constant(44100, 256, 500) : app).bytes())
            << "microphone " << micOn;
    }
}

TEST_F(BroadcasterTest, BlockOf3840BytesAt48kHzIsExactlyTheHeaderLineCrLfAndTheBytes) {
    options->desiredSampleRate = 48000;
    auto b = connected();
    std::string pcm(3840, '\0');
    for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<char>(i * 7 + 3);
    const std::string sentBytes = pcm;
    b->onReceiveAudioData(reinterpret_cast<const std::uint8_t*>(pcm.data()), 3840);
    pcm.assign(pcm.size(), 'x');  // the block is valid only during the call: the message keeps a copy
    ASSERT_EQ(messages().size(), 1u);
    const ScriptedSocket::Write w = messages()[0];
    // Spelled out as text to pin the key order and the absence of spaces. There is no token key
    // because connected() was given none.
    const std::string head =
        R"({"bitsPerChannel":2,"channelsPerFrame":2,"dataSize":3840,"dataType":"audioAppFrame","sampleRate":48000})"
        "\r\n";
    EXPECT_EQ(w.bytes.substr(0, head.size()), head);
    EXPECT_TRUE(w.bytes == head + sentBytes);
    EXPECT_TRUE(w.payload.view() == sentBytes);
    EXPECT_EQ(w.timeout, -1);
    EXPECT_EQ(w.tag, static_cast<std::int64_t>(w.bytes.size()));
}

// Each block's header line is the one built for it alone, whatever sizes came before on the connection
// (more sizes than the connection keeps lines for, and sizes coming back).
TEST_F(BroadcasterTest, AudioBlocksOfChangingSizesEachCarryTheirOwnHeaderLine) {
    options->desiredSampleRate = 48000;
    auto b = connected("tok-a");
    // Six different sizes, some twice in a row and some coming back after others: 3840 returns
    // after 1920, 4, 8 and 12 have been used.
    const std::size_t sizes[] = {3840, 3840, 5760, 3840, 1920, 4, 4, 8, 12, 3840, 5760, 1920};
    const std::string block(5760, '\x5a');
    for (std::size_t size : sizes)
        b->onReceiveAudioData(reinterpret_cast<const std::uint8_t*>(block.data()),
                              static_cast<std::uint16_t>(size));
    ASSERT_EQ(messages().size(), std::size(sizes));
    for (std::size_t i = 0; i < std::size(sizes); ++i) {
        // The expected message is built from scratch for each block, with nothing kept from
        // earlier ones, so a header line with a stale size would differ.
        Value header = makeAudioHeader(48000, sizes[i]);
        header.set(KYScreenShareTokenKey, "tok-a");
        EXPECT_TRUE(messages()[i].bytes ==
                    buildFrameMessage(header, Data::copy(block.data(), sizes[i])).bytes())
            << "block " << i;
    }
}

TEST_F(BroadcasterTest, EmptyAudioBlockIsNotSent) {
    // An empty block can come about in two ways: handed over directly with size 0, or out of the
    // receiver when its input is too short. 100 frames at 44100 Hz last about 2.3 ms.
    options->needAudioSampleBuffer = true;
    options->desiredSampleRate = 48000;
    auto b = connected();
    const std::uint8_t byte = 0;
    b->onReceiveAudioData(&byte, 0);
    // 100 frames at 44100 Hz complete no 10 ms block at 48000 Hz: the receiver hands back 0 bytes.
    b->sendAudioAppSampleBuffer(Pcm16Audio::constant(44100, 100, 7).sampleBuffer());
    EXPECT_TRUE(b->hasAudioReceiver());
    EXPECT_TRUE(messages().empty());
}

TEST_F(BroadcasterTest, AudioMessagesCarryTheRaisedRateWhenTheOptionsAsk16000) {
    // A request for 16000 is raised to 44100, and the header must name the rate that was used. The
    // source has that rate already, so 1024 frames of 4 bytes come out as 4096.
    options->needAudioSampleBuffer = true;
    options->desiredSampleRate = 16000;
    auto b = connected();
    b->sendAudioAppSampleBuffer(Pcm16Audio::constant(44100, 1024, 9).sampleBuffer());
    ASSERT_EQ(messages().size(), 1u);
    const Sent sent = parse(messages()[0]);
    EXPECT_EQ(sent.header[KYScreenShareAudioSampleRateKey], Value(44100));
    EXPECT_EQ(sent.payload.size(), 4096u);
}

TEST_F(BroadcasterTest, MemoryPressureDropsAudioBeforeTheReceiverUnlessDebugging) {
    options->needAudioSampleBuffer = true;
    options->needMicAudioSampleBuffer = true;
    const Pcm16Audio audio = Pcm16Audio::constant(44100, 1024, 9);
    auto b = connected();
    // The reading of 46 MiB is above the hard limit, and a baseline has to be set for the guard to
    // act on it. The guard runs before the receiver is made, so both buffers leave no trace.
    b->evenlyMem_ = 20 * MiB;
    memory->bytes = 46 * MiB;
    b->sendAudioMicSampleBuffer(audio.sampleBuffer());
    b->sendAudioAppSampleBuffer(audio.sampleBuffer());
    EXPECT_FALSE(b->hasAudioReceiver());
    EXPECT_TRUE(messages().empty());
    // Read from the shared options on the next buffer: the same memory reading now passes.
    options->setEnableDebug(true);
    b->sendAudioAppSampleBuffer(audio.sampleBuffer());
    EXPECT_EQ(messages().size(), 1u);
}

// The guard comes before the check for a connection. Two requests to hand memory back, one for
// each buffer, show that it ran although the audio had nowhere to go.
TEST_F(BroadcasterTest, AudioWithoutConnectionPassesTheMemoryGuardButNeverReachesTheReceiver) {
    options->needAudioSampleBuffer = true;
    options->needMicAudioSampleBuffer = true;
    const Pcm16Audio audio = Pcm16Audio::constant(44100, 1024, 9);
    auto b = make();
    b->sendAudioMicSampleBuffer(audio.sampleBuffer());
    b->sendAudioAppSampleBuffer(audio.sampleBuffer());
    EXPECT_FALSE(b->hasAudioReceiver());
    // The guard still runs for audio that goes nowhere: under pressure it hands freed memory back.
    b->evenlyMem_ = 20 * MiB;
    memory->bytes = 46 * MiB;
    b->sendAudioMicSampleBuffer(audio.sampleBuffer());
    b->sendAudioAppSampleBuffer(audio.sampleBuffer());
    EXPECT_EQ(memory->returns.load(), 2);
    EXPECT_FALSE(b->hasAudioReceiver());
}

TEST_F(BroadcasterTest, MicrophoneAudioFromAGapWithoutConnectionIsNotMixedInLater) {
    // If the receiver had kept the microphone buffer from the gap, the application's first block
    // on the new connection would come out as the mean, 500, instead of 0.
    options->needAudioSampleBuffer = true;
    options->needMicAudioSampleBuffer = true;
    const Pcm16Audio mic = Pcm16Audio::constant(44100, 256, 1000);
    const Pcm16Audio app = Pcm16Audio::constant(44100, 256, 0);
    auto b = connected();
    b->sendAudioMicSampleBuffer(mic.sampleBuffer());
    b->sendAudioAppSampleBuffer(app.sampleBuffer());
    ASSERT_EQ(messages().size(), 1u);
    EXPECT_TRUE(parse(messages()[0]).payload == Pcm16Audio::constant(44100, 256, 500).bytes());
    sockets.last()->simulateDisconnect(std::nullopt);
    b->sendAudioMicSampleBuffer(mic.sampleBuffer());  // nowhere to go: dropped
    b->hostPrepareToStart();
    sockets.last()->simulateConnected();
    b->sendAudioAppSampleBuffer(app.sampleBuffer());
    ASSERT_EQ(messages().size(), 1u);
    EXPECT_TRUE(parse(messages()[0]).payload == app.bytes());
}

TEST_F(BroadcasterTest, TwoAudioThreadsArrivingFirstAtOnceMakeOneReceiver) {
    // The receiver is made on first use, and application and microphone audio may arrive on
    // different threads. Two receivers would split the audio that is meant to be mixed, so both
    // threads must get the same one.
    options->needAudioSampleBuffer = true;
    for (int round = 0; round < 5; ++round) {
        auto b = make();
        // Holds both threads until each has started, so that their first calls come as close
        // together as possible; five rounds give the race more chances.
        std::latch start(2);
        std::shared_ptr<KYSrceenAudioReceiver> got[2];
        std::thread threads[2];
        for (int t = 0; t < 2; ++t)
            threads[t] = std::thread([&, t] {
                start.arrive_and_wait();
                got[t] = b->audioReceiver();
            });
        for (auto& t : threads) t.join();
        ASSERT_NE(got[0], nullptr);
        EXPECT_EQ(got[0], got[1]);
        EXPECT_EQ(b->audioReceiver(), got[0]);
    }
}

TEST_F(BroadcasterTest, ReceiverDelegateLetsGoWithTheBroadcaster) {
    options->needAudioSampleBuffer = true;
    auto b = make();
    auto receiver = b->audioReceiver();
    std::weak_ptr<KYScreenShareBroadcaster> weak = b;
    b.reset();
    EXPECT_TRUE(weak.expired());  // the receiver holds its delegate weakly: no cycle
    EXPECT_TRUE(receiver->delegate().expired());
    // The receiver outlives its delegate here, and pushing a buffer into it must do no harm.
    receiver->pushAudioCMSampleBuffer(Pcm16Audio::constant(44100, 64, 1).sampleBuffer(), 44100, 0);
}

// ---- statistics ----------------------------------------------------------------------------------

TEST_F(BroadcasterTest, StatisticsFollowEachFrameThroughTheGuardTheLimiterAndTheConnection) {
    memory->bytes = 20 * MiB;
    auto b = connected();
    b->sendVideoSampleBuffer(frame.sampleBuffer());  // passes, and sets the 20 MiB baseline
    b->sendVideoSampleBuffer(frame.sampleBuffer());  // same instant: the limiter drops it
    memory->bytes = 46 * MiB;                        // above the hard limit, and stays there
    nextFrameTime();
    b->sendVideoSampleBuffer(frame.sampleBuffer());
    memory->bytes = 21 * MiB;
    // Passes without moving the clock: the frame before it was shed by the guard, which comes
    // first, and so used up no slot in the limiter.
    b->sendVideoSampleBuffer(frame.sampleBuffer());
    const KYScreenShareBroadcasterStatistics s = b->statistics();
    // The four frames add up: one dropped by the limiter, one by the guard, two converted. The
    // highest reading is the one that cost the third frame, and the last is that of the fourth.
    EXPECT_EQ(s.framesOffered, 4u);
    EXPECT_EQ(s.framesDroppedByFrameRate, 1u);
    EXPECT_EQ(s.framesDroppedByMemoryGuard, 1u);
    EXPECT_EQ(s.framesConverted, 2u);
    EXPECT_EQ(s.framesDroppedUnconnected, 0u);
    ASSERT_EQ(messages().size(), 2u);
    EXPECT_EQ(s.videoMessagesWritten, 2u);
    EXPECT_EQ(s.bytesWritten, messages()[0].bytes.size() + messages()[1].bytes.size());
    EXPECT_EQ(s.residentBytesLast, 21 * MiB);
    EXPECT_EQ(s.residentBytesHighest, 46 * MiB);
    EXPECT_EQ(s.writeFailures, 0u);
}

TEST_F(BroadcasterTest, StatisticsCountSamplesThatFoundNoConnectionAsDroppedUnconverted) {
    options->needAudioSampleBuffer = true;
    options->needMicAudioSampleBuffer = true;
    auto b = make();
    const Pcm16Audio audio = Pcm16Audio::constant(44100, 256, 0);
    b->sendVideoSampleBuffer(frame.sampleBuffer());
    b->sendAudioAppSampleBuffer(audio.sampleBuffer());
    b->sendAudioMicSampleBuffer(audio.sampleBuffer());
    const KYScreenShareBroadcasterStatistics s = b->statistics();
    EXPECT_EQ(s.framesOffered, 1u);
    EXPECT_EQ(s.framesConverted, 0u);
    EXPECT_EQ(s.framesDroppedUnconnected, 1u);
    EXPECT_EQ(s.audioBuffersDroppedUnconnected, 2u);
    // The buffers were dropped before the receiver, so they count neither as taken nor as mixed.
    // Adding the three counters checks them all for 0 at once.
    EXPECT_EQ(s.appAudioBuffersTaken + s.micAudioBuffersTaken + s.audioBlocksMixed, 0u);
    EXPECT_EQ(s.videoMessagesWritten, 0u);
    EXPECT_EQ(s.bytesWritten, 0u);
    EXPECT_EQ(s.connectionState, KYScreenShareBroadcasterConnectionState::Unconnected);
}

TEST_F(BroadcasterTest, StatisticsTellTheLinksStateAndCountConnectionsMade) {
    using State = KYScreenShareBroadcasterConnectionState;
    auto b = make();
    EXPECT_EQ(b->statistics().connectionState, State::Unconnected);
    publish("127.0.0.1", 50123);
    b->hostPrepareToStart();
    EXPECT_EQ(b->statistics().connectionState, State::Connecting);
    // Dialling does not count as a connection made; the count goes up when the socket reports that
    // it is connected.
    EXPECT_EQ(b->statistics().connectionsMade, 0u);
    sockets.last()->simulateConnected();
    EXPECT_EQ(b->statistics().connectionState, State::Connected);
    sockets.last()->simulateDisconnect(Error::withDescription("ScriptedSocket", 57, "lost"));
    EXPECT_EQ(b->statistics().connectionState, State::Unconnected);
    b->hostPrepareToStart();
    sockets.last()->simulateConnected();
    EXPECT_EQ(b->statistics().connectionsMade, 2u);
    b->broadcastFinished();
    // Finished is a state of its own, apart from Unconnected, although there is no connection in
    // either.
    EXPECT_EQ(b->statistics().connectionState, State::Finished);
}

// videoMessagesWritten counts a message when it is handed to the socket, not when it has gone out.
// Only when the connection ends are the writes it did not complete counted as failures: the hello
// and two frames make 3.
TEST_F(BroadcasterTest, WritesAConnectionNeverCompletedCountAsFailuresWhenItEnds) {
    auto b = make();
    publish("127.0.0.1", 50123);
    b->hostPrepareToStart();  // connecting: the hello line and the frames wait
    b->sendVideoSampleBuffer(frame.sampleBuffer());
    nextFrameTime();
    b->sendVideoSampleBuffer(frame.sampleBuffer());
    EXPECT_EQ(b->statistics().videoMessagesWritten, 2u);
    EXPECT_EQ(b->statistics().writeFailures, 0u);
    EXPECT_TRUE(sockets.last()->countsWritesOnly());  // no write costs the delegate queue a wake-up
    sockets.last()->simulateDisconnect(Error::withDescription("ScriptedSocket", 61, "refused"));
    EXPECT_EQ(b->statistics().writeFailures, 3u);

    // Writes that went out are no failures when their connection ends.
    b->hostPrepareToStart();
    sockets.last()->simulateConnected();
    nextFrameTime();
    b->sendVideoSampleBuffer(frame.sampleBuffer());
    b->broadcastFinished();
    // The second connection completed its writes before the finish, so the count stays at the
    // first one's 3.
    EXPECT_EQ(b->statistics().writeFailures, 3u);
    EXPECT_EQ(b->statistics().videoMessagesWritten, 3u);
}

TEST_F(BroadcasterTest, StatisticsCountAudioBuffersTakenShedMixedAndWritten) {
    options->needAudioSampleBuffer = true;
    options->needMicAudioSampleBuffer = true;
    memory->bytes = 20 * MiB;
    auto b = connected();
    const Pcm16Audio app = Pcm16Audio::constant(44100, 256, 0), mic = Pcm16Audio::constant(44100, 256, 1000);
    b->sendAudioMicSampleBuffer(mic.sampleBuffer());
    b->sendAudioAppSampleBuffer(app.sampleBuffer());
    // The two audio buffers before it set no baseline, so without a converted video frame the
    // guard would pass the ones that follow.
    b->sendVideoSampleBuffer(frame.sampleBuffer());  // sets the baseline the guard needs
    memory->bytes = 46 * MiB;
    b->sendAudioAppSampleBuffer(app.sampleBuffer());
    b->sendAudioMicSampleBuffer(mic.sampleBuffer());
    const KYScreenShareBroadcasterStatistics s = b->statistics();
    EXPECT_EQ(s.appAudioBuffersTaken, 1u);
    EXPECT_EQ(s.micAudioBuffersTaken, 1u);
    EXPECT_EQ(s.audioBuffersDroppedByMemoryGuard, 2u);
    // The microphone buffer and the application buffer together make one block and one message.
    // The later pair is shed before it reaches the receiver.
    EXPECT_EQ(s.audioBlocksMixed, 1u);
    EXPECT_EQ(s.audioMessagesWritten, 1u);
    EXPECT_EQ(s.videoMessagesWritten, 1u);
    ASSERT_EQ(messages().size(), 2u);
    EXPECT_EQ(s.bytesWritten, messages()[0].bytes.size() + messages()[1].bytes.size());
}

TEST_F(BroadcasterTest, ASnapshotReadOnAnotherThreadWhileFramesAreSentSeesCountsOnlyGrow) {
    auto b = connected();
    constexpr int kFrames = 300;
    std::atomic<bool> done{false}, started{false};
    // Plain integers are enough: the reader writes them, and this thread looks at them only after
    // the join.
    std::uint64_t reads = 0, inconsistent = 0;
    std::thread reader([&] {
        std::uint64_t last = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // Tells the sending thread that the reader is running, so that the frames do not all go by
        // before the first snapshot.
        started = true;
        while (!done.load() && std::chrono::steady_clock::now() < deadline) {
            const KYScreenShareBroadcasterStatistics s = b->statistics();
            // Counts are read one by one, not as a set; each one alone never goes back.
            if (s.framesOffered < last) ++inconsistent;
            last = s.framesOffered;
            ++reads;
        }
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!started.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    for (int i = 0; i < kFrames; ++i) {
        nextFrameTime();
        b->sendVideoSampleBuffer(frame.sampleBuffer());
    }
    done = true;
    reader.join();
    EXPECT_GT(reads, 0u);
    EXPECT_EQ(inconsistent, 0u);
    // The clock moves by a frame interval before each send, so the limiter passes all 300 frames
    // and the totals can be checked exactly.
    EXPECT_EQ(b->statistics().framesConverted, static_cast<std::uint64_t>(kFrames));
    EXPECT_EQ(b->statistics().videoMessagesWritten, static_cast<std::uint64_t>(kFrames));
}

}  // namespace
}  // namespace ky::test
