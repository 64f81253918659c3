// The host's audio store and pullAudioData.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "Host/HostTestSupport.h"
#include "RURedOvarazEda/Platform/Linux/KYThreadSerialQueue.h"

namespace ky::test {
namespace {

// A null rate or channel count leaves its key out of the message, and a Value of another type goes
// in as it is, so one helper can build messages with a missing or mistyped format as well as valid
// ones.
Value audio(const std::string& payload, Value rate = 48000, Value channels = 2) {
    Value m;
    if (!rate.isNull()) m.set(KYScreenShareAudioSampleRateKey, std::move(rate));
    if (!channels.isNull()) m.set(KYScreenShareAudioChannelsPerFrameKey, std::move(channels));
    m.set(KYScreenShareAudioDataKey, Data::copy(payload));
    m.set(KYScreenShareFrameDataTypeKey, KYScreenShareAudioAppFrameKey);
    return m;
}

// `n` bytes counting up from `first` (mod 256), so that order and gaps show.
std::string counting(std::size_t first, std::size_t n) {
    // The pattern repeats after 256 bytes, so counting(1000, n) begins with 232, and losing 1000
    // bytes moves everything behind them by 232.
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((first + i) & 0xFF);
    return s;
}

// `ok` tells whether the full length was delivered. When it is false the buffer may still begin
// with real audio, so tests check both.
struct Pulled {
    bool ok;
    std::string buffer;  // the whole caller buffer afterwards
    std::int32_t rate, channels;
};

// Tests feed the host through storeAudioData, or through a connection, and read back with
// pullInto. The fill character and the -7 values make untouched output visible.
class HostAudioStoreTest : public HostFixture {
protected:
    Pulled pullInto(std::int32_t length, char fill = '#') {
        // A negative length would become a huge size_t, so the buffer is clamped to empty while
        // the raw length still reaches the host. The format starts at -7 because 0 is a value the
        // host really writes, for a format the message lacks.
        Pulled p{false, std::string(static_cast<std::size_t>(std::max(length, 0)), fill), -7, -7};
        // The host takes the address of the buffer pointer, hence the local variable. It points
        // into p.buffer, which must not be resized before the call returns.
        auto* bytes = reinterpret_cast<std::uint8_t*>(p.buffer.data());
        p.ok = host->pullAudioData(&bytes, length, &p.rate, &p.channels);
        return p;
    }
    std::size_t lockQueuesMade() const {
        return static_cast<std::size_t>(std::count_if(queues.begin(), queues.end(), [](const auto& q) {
            return q->label() == "screen.host.buffer.lock.queue";
        }));
    }
};

TEST_F(HostAudioStoreTest, TheFirstMessageMakesTheStoreAndAPullOfItsLengthGetsItWithItsFormat) {
    // With no store yet the pull fails and leaves the format alone, while the host's own
    // properties read 0.
    Pulled before = pullInto(4);
    EXPECT_FALSE(before.ok);
    EXPECT_EQ(before.rate, -7) << "no store: the format is not written";
    EXPECT_EQ(host->audioSampleRate(), 0);
    EXPECT_EQ(host->audioChannels(), 0);
    host->storeAudioData(audio("abcd", 44100, 1));
    Pulled p = pullInto(4);
    EXPECT_TRUE(p.ok);
    EXPECT_EQ(p.buffer, "abcd");
    EXPECT_EQ(p.rate, 44100);
    EXPECT_EQ(p.channels, 1);
}

TEST_F(HostAudioStoreTest, PullsTakeBytesInOrderAndAShortPullDeliversWhatThereIs) {
    // Two payloads make 3840 bytes. The first pull of 3000 crosses from `a` into `b` and leaves
    // 840, so the second pull of 1000 leaves 160 fill characters at the end.
    const std::string a = counting(0, 1920), b = counting(1920, 1920);
    host->storeAudioData(audio(a));
    host->storeAudioData(audio(b));
    Pulled first = pullInto(3000);
    EXPECT_TRUE(first.ok);
    EXPECT_EQ(first.buffer, (a + b).substr(0, 3000));
    Pulled second = pullInto(1000);
    // A short pull hands over and consumes the remaining bytes, yet returns false.
    EXPECT_FALSE(second.ok);
    EXPECT_EQ(second.buffer, (a + b).substr(3000) + std::string(160, '#')) << "840 bytes, the rest untouched";
    EXPECT_EQ(second.rate, 48000);
    Pulled third = pullInto(1000);
    EXPECT_FALSE(third.ok);
    EXPECT_EQ(third.buffer, std::string(1000, '#'));
    host->storeAudioData(audio("more"));
    EXPECT_EQ(pullInto(4).buffer, "more");
}

TEST_F(HostAudioStoreTest, AFormatChangeEmptiesTheStoreFirst) {
    // Each case differs from 48000 / 2. A null Value means the key is missing, and the string
    // "44100" is not a number; both are reported as 0.
    struct Case {
        Value rate, channels;
    } changes[] = {{44100, 2}, {44100, 1}, {Value(), 1}, {Value(), Value()}, {"44100", Value()}};
    host->storeAudioData(audio("old!"));
    for (const Case& c : changes) {
        SCOPED_TRACE(c.rate.description() + " / " + c.channels.description());
        // Storing at 48000 / 2 again makes the next store a real format change in each round, even
        // between the last two cases, which both end up as 0 / 0.
        host->storeAudioData(audio("old!", 48000, 2));
        host->storeAudioData(audio("new!", c.rate, c.channels));
        Pulled p = pullInto(4);
        EXPECT_TRUE(p.ok);
        EXPECT_EQ(p.buffer, "new!");
        EXPECT_EQ(p.rate, c.rate.isNumber() ? c.rate.integerValue() : 0);
        EXPECT_EQ(p.channels, c.channels.isNumber() ? c.channels.integerValue() : 0);
        // The host's own properties say the same.
        EXPECT_EQ(host->audioSampleRate(), p.rate);
        EXPECT_EQ(host->audioChannels(), p.channels);
        // Nothing may follow "new!": a leftover byte of "old!" would make this pull succeed.
        EXPECT_FALSE(pullInto(1).ok);
    }
}

TEST_F(HostAudioStoreTest, MoreThan200TimesRateTimesChannelsWaitingDropsTheOldestBytes) {
    // rate 1000, one channel: the bound is 200,000 bytes.
    for (std::size_t i = 0; i < 201; ++i) host->storeAudioData(audio(counting(i * 1000, 1000), 1000, 1));
    // 201,000 bytes wait: the next store first drops as many of the oldest as it brings.
    host->storeAudioData(audio(counting(201000, 1000), 1000, 1));
    Pulled all = pullInto(201000);
    EXPECT_TRUE(all.ok);
    // Before the 201st store exactly 200,000 bytes wait, which is not above the bound, so nothing
    // is dropped. The 202nd finds 201,000, drops bytes 0 to 999 and adds its own 1000, leaving
    // 201,000 again.
    EXPECT_EQ(all.buffer, counting(1000, 201000));
    EXPECT_FALSE(pullInto(1).ok);
}

TEST_F(HostAudioStoreTest, WithZeroChannelsEveryStoreIntoANonEmptyStoreDropsFirst) {
    // Zero channels make the bound 200 * 48000 * 0 = 0, so a single waiting byte exceeds it. The
    // contents go from 100 a to 90 a + 10 b, then to 40 a + 10 b + 50 c, and finally to 300 d.
    host->storeAudioData(audio(std::string(100, 'a'), 48000, 0));
    host->storeAudioData(audio(std::string(10, 'b'), 48000, 0));  // drops 10 a
    // A longer payload than the one that first sized the discard buffer: the buffer grows.
    host->storeAudioData(audio(std::string(50, 'c'), 48000, 0));
    // Longer than all that waits: everything held goes, never more.
    host->storeAudioData(audio(std::string(300, 'd'), 48000, 0));
    EXPECT_EQ(pullInto(300).buffer, std::string(300, 'd'));
    EXPECT_FALSE(pullInto(1).ok);
}

TEST_F(HostAudioStoreTest, AtCommonRatesNothingIsDroppedAndAFullStoreRefusesWholePayloads) {
    // 48 kHz stereo: the bound is past the ring's capacity of 1,048,576 bytes (at most 1,048,575 held).
    const std::size_t block = 3840, fit = 1048575 / block;  // 273 blocks
    for (std::size_t i = 0; i < fit; ++i) host->storeAudioData(audio(counting(i * block, block)));
    EXPECT_EQ(log->count("store data buffer failed:-1"), 0u);
    host->storeAudioData(audio(counting(fit * block, block)));
    EXPECT_EQ(log->count("store data buffer failed:-1"), 1u);
    Pulled all = pullInto(static_cast<std::int32_t>(fit * block));
    EXPECT_TRUE(all.ok);
    EXPECT_EQ(all.buffer, counting(0, fit * block)) << "the oldest audio stays, the refused block is lost";
    EXPECT_FALSE(pullInto(1).ok);
}

TEST_F(HostAudioStoreTest, PullArgumentsThatCannotBeServed) {
    host->storeAudioData(audio("abcd"));
    std::int32_t rate = 0, channels = 0;
    std::uint8_t* none = nullptr;
    EXPECT_FALSE(host->pullAudioData(nullptr, 4, &rate, &channels));
    EXPECT_FALSE(host->pullAudioData(&none, 4, &rate, &channels));
    // A null buffer fails even for 0 bytes, whereas a valid buffer with length 0 succeeds below.
    EXPECT_FALSE(host->pullAudioData(&none, 0, &rate, &channels));
    EXPECT_EQ(rate, 48000) << "with a store the format is written in any case";
    EXPECT_FALSE(pullInto(-1).ok);
    std::uint8_t buffer[4] = {};
    std::uint8_t* out = buffer;
    EXPECT_TRUE(host->pullAudioData(&out, 0, nullptr, nullptr)) << "0 bytes are always there";
    // All four bytes are still there, so the failed pulls above consumed nothing. Null format
    // pointers are accepted.
    EXPECT_TRUE(host->pullAudioData(&out, 4, nullptr, nullptr));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 4), "abcd");
}

TEST_F(HostAudioStoreTest, AfterTheFinishedCleanupPullsFailWithoutWritingTheFormat) {
    setUpAndStart();
    host->storeAudioData(audio("abcd"));
    post(KYRTCScreenShareBroadcastFinishedNotification);
    // The untouched -7 shows that the store is gone, not merely empty: an empty store would still
    // write the format.
    Pulled p = pullInto(4);
    EXPECT_FALSE(p.ok);
    EXPECT_EQ(p.rate, -7);
    EXPECT_EQ(p.buffer, "####");
    // The last format is kept: audio of the same format after the free is not "a change".
    host->storeAudioData(audio("efgh"));
    EXPECT_EQ(pullInto(4).buffer, "efgh");
}

TEST_F(HostAudioStoreTest, ANewConnectionEmptiesTheStore) {
    setUpAndStart();
    connect();
    send(audioMessage("abcd"));
    // The second connection discards what the first one delivered but keeps the store, so a pull
    // of 1 byte or more fails while a pull of 0 succeeds.
    connect();
    EXPECT_FALSE(pullInto(4).ok);
    EXPECT_TRUE(pullInto(0).ok) << "the store itself is still there";
}

TEST_F(HostAudioStoreTest, CreatingMakesOrEmptiesTheStoreAndFreeingReleasesIt) {
    // A pull of 0 bytes probes for the store itself: it fails without one and succeeds on an empty
    // one.
    EXPECT_FALSE(pullInto(0).ok);
    host->createShareAudioObject();
    EXPECT_TRUE(pullInto(0).ok);
    host->storeAudioData(audio("abcd"));
    host->createShareAudioObject();
    EXPECT_FALSE(pullInto(1).ok);
    host->freeShareAudioObject();
    EXPECT_FALSE(pullInto(0).ok);
    // Freeing twice in a row must be harmless.
    host->freeShareAudioObject();
    EXPECT_EQ(host->buffer_lock_queue(), host->buffer_lock_queue());
    // Creating, storing and freeing all share one lock queue, which outlives the store; a second
    // one would no longer exclude users of the first.
    EXPECT_EQ(lockQueuesMade(), 1u);
}

// With real queues: the reader's stores, the engine's pulls and the lifecycle's frees from three threads.
class HostAudioStoreThreadsTest : public HostAudioStoreTest {
protected:
    HostAudioStoreThreadsTest() {
        // GoogleTest constructs the fixture before SetUp and the test body run, so the maker is in
        // place for queues requested from then on.
        platform->queueMaker = [](const std::string& label) -> SerialQueuePtr {
            return ThreadSerialQueue::make(label);
        };
    }
};

TEST_F(HostAudioStoreThreadsTest, PullsNeverSeeHalfAStoreAndKeepTheOrder) {
    // 960,000 bytes in all: less than the ring holds, so no store is refused however the threads run.
    constexpr std::size_t kBlock = 960, kBlocks = 1000;
    std::string received;
    std::thread engine([&] {
        // Held bytes are always a multiple of 480, so every pull gets all or nothing.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // The deadline turns lost audio into a failed comparison instead of an endless loop.
        while (received.size() < kBlock * kBlocks && std::chrono::steady_clock::now() < deadline) {
            std::string out(480, '\0');
            auto* bytes = reinterpret_cast<std::uint8_t*>(out.data());
            std::int32_t rate = 0, channels = 0;
            // Only this thread touches `received` until it is joined. A failed pull adds nothing,
            // as its buffer holds no audio.
            if (host->pullAudioData(&bytes, 480, &rate, &channels)) received += out;
        }
    });
    std::thread socketQueue([&] {
        for (std::size_t i = 0; i < kBlocks; ++i) host->storeAudioData(audio(counting(i * kBlock, kBlock)));
    });
    socketQueue.join();
    engine.join();
    EXPECT_EQ(received, counting(0, kBlock * kBlocks));
}

TEST_F(HostAudioStoreThreadsTest, FreeingWhileStoringAndPullingIsSafe) {
    std::atomic<bool> stop{false};
    std::thread engine([&] {
        std::string out(480, '\0');
        while (!stop) {
            auto* bytes = reinterpret_cast<std::uint8_t*>(out.data());
            std::int32_t rate = 0, channels = 0;
            // The result is ignored: depending on timing, the store may be missing, empty or
            // filled.
            host->pullAudioData(&bytes, 480, &rate, &channels);
        }
    });
    std::thread store([&] {
        // Every seventh payload is mono, so format changes also empty the store while the other
        // threads free it and pull from it.
        for (int i = 0; i < 3000; ++i)
            host->storeAudioData(audio(counting(0, 960), 48000, i % 7 == 0 ? 1 : 2));
    });
    for (int i = 0; i < 300; ++i) {
        host->freeShareAudioObject();
        host->createShareAudioObject();
    }
    store.join();
    // Set only after the storing thread has ended, so pulls keep running against all its stores.
    stop = true;
    engine.join();
    // The last threaded payload, i = 2999, is stereo like "last", so no format change would clear
    // leftovers. Creating again empties the store and makes the final comparison exact.
    host->createShareAudioObject();
    host->storeAudioData(audio("last", 48000, 2));
    EXPECT_EQ(pullInto(4).buffer, "last");
    EXPECT_FALSE(pullInto(1).ok);
}

}  // namespace
}  // namespace ky::test
