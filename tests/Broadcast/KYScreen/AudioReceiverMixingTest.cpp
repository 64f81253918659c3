/*
 * Checks how the audio receiver resamples in 10 ms blocks, mixes waiting microphone audio into
 * application audio and delivers the result, also under concurrent pushes. Samples that do not
 * complete a block stay pending per channel until the next push of the same type. Microphone
 * pushes only fill a store; an application push builds the output, averages the oldest microphone
 * samples into it and hands it to the delegate in pieces whose byte length fits 16 bits. Expected
 * sizes follow from this carry-over, so the order and size of the pushes matter in each test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "Broadcast/KYScreen/AudioTestSupport.h"
#include "Support/FakePlatformFixture.h"

namespace ky::test {
namespace {

using Samples = std::vector<std::int16_t>;
using Lengths = std::vector<std::uint16_t>;

class AudioReceiverMixingTest : public FakePlatformFixture {
protected:
    AudioReceiverMixingTest() { receiver->setDelegate(delegate); }

    void push(const Samples& samples, AudioStreamDescription format, std::uint64_t rate, std::int64_t type) {
        const auto bytes = bytesOf(samples);
        receiver->pushAudioCMSampleBuffer(audioSampleBuffer(bytes, format), rate, type);
    }
    void pushApp(const Samples& stereo, double sourceRate, std::uint64_t rate = 48000) {
        push(stereo, pcm16(sourceRate, 2), rate, 0);
    }
    void pushMic(const Samples& stereo, double sourceRate, std::uint64_t rate = 48000) {
        push(stereo, pcm16(sourceRate, 2), rate, 1);
    }

    std::shared_ptr<AudioReceiverProbe> receiver = std::make_shared<AudioReceiverProbe>();
    std::shared_ptr<DeliveryLog> deliveries = std::make_shared<DeliveryLog>();
    std::shared_ptr<KYSrceenAudioReceiverDelegate> delegate = recordingDelegate(deliveries);
};

// A block is 441 frames in and 480 out, or 1920 bytes. The first push uses 882 of 1024 frames and
// leaves 142; the next two add 142 each. The fourth has 426 + 1024 = 1450 frames, enough for three
// blocks, so it leaves 127 and delivers 5760 bytes.
TEST_F(AudioReceiverMixingTest, CdRateIn1024FrameBuffersGoesOutIn10msBlocksWithTheRestPending) {
    const std::int32_t pendingAfter[] = {142, 284, 426, 127};
    for (std::size_t push = 0; push < 4; ++push) {
        pushApp(stereoTone(push * 1024, 1024, 44100, 1000, 0.5, 0.4), 44100);
        EXPECT_EQ(receiver->inLeftAppResampleBufferIndex, pendingAfter[push]);
        EXPECT_EQ(receiver->inRightAppResampleBufferIndex, pendingAfter[push]);
    }
    EXPECT_EQ(deliveries->lengths(), (Lengths{3840, 3840, 3840, 5760}));
    ASSERT_NE(receiver->resamplerAppLeft, nullptr);
    EXPECT_EQ(receiver->resamplerAppLeft->fixedInRate(), 44100);
    EXPECT_EQ(receiver->resamplerAppRight->fixedOutRate(), 48000);
    EXPECT_EQ(receiver->resampleMicLeft, nullptr);
}

// At least one sample always stays pending, so the block count is (pending - 1) / 441: 881 / 441
// gives 1, not 2.
TEST_F(AudioReceiverMixingTest, ExactlyTwoBlocksPendingResampleOneAndKeepTheOther) {
    pushApp(stereoTone(0, 882, 44100, 1000, 0.5, 0.4), 44100);
    EXPECT_EQ(deliveries->lengths(), Lengths{1920});
    EXPECT_EQ(receiver->inLeftAppResampleBufferIndex, 441);
    EXPECT_EQ(receiver->inRightAppResampleBufferIndex, 441);
}

// The delegate is still called once per application push, so a receiver of these calls has to
// accept an empty one.
TEST_F(AudioReceiverMixingTest, APushThatCompletesNoBlockDeliversLengthZero) {
    pushApp(stereoTone(0, 100, 44100, 1000, 0.5, 0.5), 44100);
    EXPECT_EQ(deliveries->lengths(), Lengths{0});
    EXPECT_EQ(receiver->inLeftAppResampleBufferIndex, 100);
}

TEST_F(AudioReceiverMixingTest, MicrophoneAloneDeliversNothingAndIsResampledOnItsOwnStream) {
    for (int i = 0; i < 3; ++i)
        pushMic(stereoTone(static_cast<std::size_t>(i) * 1024, 1024, 44100, 500, 0.3, 0.2), 44100);
    EXPECT_TRUE(deliveries->lengths().empty());
    EXPECT_EQ(receiver->micAudioIndex, 3 * 1920);  // 960 frames per push
    EXPECT_EQ(receiver->inLeftMicResampleBufferIndex, 426);
    EXPECT_NE(receiver->resampleMicLeft, nullptr);
    EXPECT_NE(receiver->resampleMicRight, nullptr);
    EXPECT_EQ(receiver->resamplerAppLeft, nullptr);
    EXPECT_EQ(receiver->inLeftAppResampleBufferIndex, 0);
}

// Averaging covers the smaller of the waiting samples and the block. With 3000 waiting and a block
// of 2048, 952 stay for the next push; with 100 waiting, the other 1948 application samples pass
// at full level, not halved.
TEST_F(AudioReceiverMixingTest, WaitingMicrophoneSamplesAreAveragedIntoTheOldestApplicationSamples) {
    struct Case {
        std::size_t waiting, averaged, left;
    };
    for (const Case c : {Case{100, 100, 0}, Case{3000, 2048, 952}}) {
        SCOPED_TRACE(c.waiting);
        // A fresh receiver for each case, so that nothing waiting from the previous one is mixed
        // in.
        auto r = std::make_shared<AudioReceiverProbe>();
        r->setDelegate(delegate);
        deliveries->clear();
        Samples mic(c.waiting), app(2048);
        for (std::size_t i = 0; i < mic.size(); ++i) mic[i] = static_cast<std::int16_t>(7 * i - 9000);
        for (std::size_t i = 0; i < app.size(); ++i)
            app[i] = static_cast<std::int16_t>(3 - 5 * static_cast<int>(i));
        auto micBytes = bytesOf(mic), appBytes = bytesOf(app);
        r->pushAudioCMSampleBuffer(audioSampleBuffer(micBytes, pcm16(48000, 2)), 48000, 1);
        r->pushAudioCMSampleBuffer(audioSampleBuffer(appBytes, pcm16(48000, 2)), 48000, 0);

        const Samples block = deliveries->samples();
        ASSERT_EQ(block.size(), 2048u);
        for (std::size_t i = 0; i < block.size(); ++i) {
            const std::int16_t expected =
                i < c.averaged ? static_cast<std::int16_t>((app[i] + mic[i]) / 2) : app[i];
            ASSERT_EQ(block[i], expected) << i;
        }
        EXPECT_EQ(r->waitingMic(), Samples(mic.begin() + static_cast<std::ptrdiff_t>(c.averaged), mic.end()));
        EXPECT_EQ(r->appAudioIndex, 0);
    }
}

// 32767 + 32767 would wrap in 16 bits, so the sum must be wider. Division rounds toward zero where
// a right shift would round down: -3 gives -1, not -2, and -1 gives 0.
TEST_F(AudioReceiverMixingTest, AveragesHalveTheThirtyTwoBitSumTowardZero) {
    const Samples mic{32767, -32768, -1, -3, 3, 100};
    const Samples app{32767, -32768, 0, 0, 0, -101};
    pushMic(mic, 48000);
    pushApp(app, 48000);
    EXPECT_EQ(deliveries->samples(), (Samples{32767, -32768, 0, -1, 1, 0}));
}

TEST_F(AudioReceiverMixingTest, ALeftOnlyToneStaysOnTheLeftThroughResampling) {
    for (std::size_t push = 0; push < 10; ++push)
        pushApp(stereoTone(push * 1024, 1024, 44100, 1000, 0.5, 0), 44100);
    const Samples out = deliveries->samples();
    ASSERT_EQ(out.size(), 2u * 23 * 480);  // (10240 - 1) / 441 blocks
    double leftEnergy = 0;
    for (std::size_t i = 0; i < out.size(); i += 2) {
        // Exactly zero, not merely quiet: any mixing of the channels or of their resampler state
        // would leak the left tone here.
        ASSERT_EQ(out[i + 1], 0) << "right channel, frame " << i / 2;
        leftEnergy += static_cast<double>(out[i]) * out[i];
    }
    // A -6 dBFS sine has a mean square of (16384^2)/2; the filter's first milliseconds ramp up.
    EXPECT_GT(leftEnergy / static_cast<double>(out.size() / 2), 0.9 * 16384.0 * 16384.0 / 2);
}

TEST_F(AudioReceiverMixingTest, ToneAt1kHzSurvives44100To48000In10msBlocksWithAtLeast80dB) {
    constexpr std::size_t kPushes = 100;  // one second
    for (std::size_t push = 0; push < kPushes; ++push)
        pushApp(stereoTone(push * 441, 441, 44100, 1000, 0.5, 0.4), 44100);
    const Samples out = deliveries->samples();
    // The first push of 441 frames completes no block, since one sample must stay pending, so 100
    // pushes give 99 blocks.
    ASSERT_EQ(out.size(), 2u * 480 * (kPushes - 1));
    for (std::size_t ch = 0; ch < 2; ++ch) {
        const std::vector<double> settled = channel(out, ch, 4800);  // after the first 100 ms
        EXPECT_GE(toneSnrDb(settled, 1000, 48000), 80.0) << "channel " << ch;
        // Guards the measurement itself: a helper that reported a high ratio for any input would
        // fail here.
        EXPECT_LT(toneSnrDb(settled, 1010, 48000), 20.0)
            << "channel " << ch;  // and not at a nearby frequency
    }
}

// The first 30 pushes leave 441 samples pending. At 32000 Hz a block is 320 frames, so the first
// new push has 761 and makes two blocks, leaving 121; each later push has 441 and makes one. The
// 4800 frames skipped below cover the old samples played at the new rate.
TEST_F(AudioReceiverMixingTest, ASourceRateChangeMidStreamIsAdoptedAndStaysClean) {
    for (std::size_t push = 0; push < 30; ++push)
        pushApp(stereoTone(push * 441, 441, 44100, 1000, 0.5, 0.5), 44100);
    deliveries->clear();
    for (std::size_t push = 0; push < 60; ++push)
        pushApp(stereoTone(push * 320, 320, 32000, 1000, 0.5, 0.4), 32000);
    ASSERT_NE(receiver->resamplerAppLeft, nullptr);
    EXPECT_EQ(receiver->resamplerAppLeft->fixedInRate(), 32000);
    EXPECT_EQ(receiver->resamplerAppRight->fixedInRate(), 32000);
    // The 441 samples pending at the old rate make two blocks of the new size complete on the first push.
    const Lengths lengths = deliveries->lengths();
    ASSERT_EQ(lengths.size(), 60u);
    EXPECT_EQ(lengths[0], 2 * 1920);
    EXPECT_TRUE(std::all_of(lengths.begin() + 1, lengths.end(), [](std::uint16_t l) { return l == 1920; }));
    const Samples out = deliveries->samples();
    for (std::size_t ch = 0; ch < 2; ++ch)
        EXPECT_GE(toneSnrDb(channel(out, ch, 4800), 1000, 48000), 80.0) << "channel " << ch;
}

TEST_F(AudioReceiverMixingTest, BlocksOf65536BytesOrMoreGoOutInOrderInWholeFramesBelowTheLimit) {
    // At the requested rate: 16384 frames are exactly 65536 bytes.
    Samples big(2 * 16384);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::int16_t>(i * 13);
    pushApp(big, 48000);
    // 65536 would wrap to 0 in a 16-bit length, so the last frame goes out as a piece of its own.
    EXPECT_EQ(deliveries->lengths(), (Lengths{65532, 4}));
    EXPECT_EQ(deliveries->samples(), big);

    // A 22596-frame burst resampled upward: 51 blocks, 24480 frames; the same as small pushes give.
    deliveries->clear();
    const Samples burst = stereoTone(0, 22596, 44100, 1000, 0.5, -0.25);
    pushApp(burst, 44100);
    EXPECT_EQ(deliveries->lengths(), (Lengths{65532, 97920 - 65532}));

    // The same 22596 frames in 12 parts of 1883 go through a second receiver. Equal output shows
    // that block boundaries and filter state do not depend on how the input is cut up.
    auto reference = std::make_shared<AudioReceiverProbe>();
    auto referenceLog = std::make_shared<DeliveryLog>();
    auto referenceDelegate = recordingDelegate(referenceLog);
    reference->setDelegate(referenceDelegate);
    for (std::size_t part = 0; part < 12; ++part) {
        const auto bytes =
            bytesOf(Samples(burst.begin() + static_cast<std::ptrdiff_t>(part * 1883 * 2),
                            burst.begin() + static_cast<std::ptrdiff_t>((part + 1) * 1883 * 2)));
        reference->pushAudioCMSampleBuffer(audioSampleBuffer(bytes, pcm16(44100, 2)), 48000, 0);
    }
    EXPECT_EQ(deliveries->samples(), referenceLog->samples());
}

// Three pushes bring 576000 samples to a store of 384000, so the first 192000 must go. What
// remains starts at 192000 % 30011 = 11934, while a store that kept the oldest would start at 0.
TEST_F(AudioReceiverMixingTest, AFullMicrophoneStoreDropsTheOldestSamples) {
    auto value = [](std::size_t j) { return static_cast<std::int16_t>(j % 30011); };
    for (std::size_t push = 0; push < 3; ++push) {
        Samples mic(192000);
        for (std::size_t i = 0; i < mic.size(); ++i) mic[i] = value(push * 192000 + i);
        pushMic(mic, 48000);
    }
    const Samples waiting = receiver->waitingMic();
    ASSERT_EQ(waiting.size(), 384000u);
    for (std::size_t i = 0; i < waiting.size(); ++i) ASSERT_EQ(waiting[i], value(192000 + i)) << i;
}

// Mixing must use up the microphone store even when nobody listens, or old speech would pile up
// and be heard late. Of 3000 samples the first application push takes 2048 and the second the last
// 952, so each round starts empty.
TEST_F(AudioReceiverMixingTest, WithoutAUsableDelegateBlocksAreBuiltAndDroppedAndTheStoresMoveOn) {
    auto silent = std::make_shared<KYSrceenAudioReceiverDelegate>();  // does not implement the operation
    auto gone = std::make_shared<KYSrceenAudioReceiverDelegate>(*delegate);
    std::vector<std::shared_ptr<KYSrceenAudioReceiverDelegate>> delegates = {nullptr, silent, gone};
    for (auto& d : delegates) {
        receiver->setDelegate(d);
        // Both the local pointer and the vector's element own the delegate, so both must be
        // released for the weak reference to expire.
        if (d == gone) gone.reset(), d.reset();  // held only weakly: gone before the push
        pushMic(Samples(3000, 100), 48000);
        pushApp(Samples(2048, 50), 48000);
        EXPECT_EQ(receiver->micAudioIndex, 952);
        EXPECT_EQ(receiver->appAudioIndex, 0);
        pushApp(Samples(2048, 50), 48000);
        EXPECT_EQ(receiver->micAudioIndex, 0);
    }
    EXPECT_TRUE(deliveries->lengths().empty());
    EXPECT_TRUE(receiver->delegate().expired());
}

// Two application threads share one pending count, so interleaved pushes would corrupt it. With 0
// to 441 frames pending, 1024 more always make two or three blocks, hence only 3840 or 5760 bytes.
// The microphone thread changes sample values but not lengths.
TEST_F(AudioReceiverMixingTest, ConcurrentPushesAreSerialisedAndEachApplicationPushDeliversOnce) {
    auto otherLog = std::make_shared<DeliveryLog>();
    auto other = recordingDelegate(otherLog);
    constexpr int kAppPushes = 60;
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&] {
            const auto bytes = bytesOf(stereoTone(0, 1024, 44100, 1000, 0.5, 0.5));
            for (int i = 0; i < kAppPushes; ++i)
                receiver->pushAudioCMSampleBuffer(audioSampleBuffer(bytes, pcm16(44100, 2)), 48000, 0);
        });
    threads.emplace_back([&] {
        const auto bytes = bytesOf(stereoTone(0, 1024, 44100, 300, 0.5, 0.5));
        for (int i = 0; i < kAppPushes; ++i)
            receiver->pushAudioCMSampleBuffer(audioSampleBuffer(bytes, pcm16(44100, 2)), 48000, 1);
    });
    // Swaps between two delegates that both stay alive, so each push reaches one of them and the
    // two logs together must hold all 120 deliveries.
    std::thread swapper([&] {
        for (int i = 0; i < 10000 && !done.load(); ++i) {
            receiver->setDelegate(i % 2 ? delegate : other);
            std::this_thread::yield();
        }
    });
    for (auto& t : threads) t.join();
    // Set only after the pushing threads have ended, so swapping can overlap with them; the logs
    // are read once every thread is joined.
    done = true;
    swapper.join();

    Lengths lengths = deliveries->lengths();
    const Lengths more = otherLog->lengths();
    lengths.insert(lengths.end(), more.begin(), more.end());
    EXPECT_EQ(lengths.size(), 2u * kAppPushes);
    EXPECT_TRUE(
        std::all_of(lengths.begin(), lengths.end(), [](std::uint16_t l) { return l == 3840 || l == 5760; }));
}

}  // namespace
}  // namespace ky::test
