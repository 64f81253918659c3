/*
 * Checks that mixing adds two 16-bit signals sample by sample and clamps the sum instead of
 * letting it wrap. MixToFloatFrame is tested with a separate destination and in place, then
 * MixAudioFrameData, which writes the mix into its first array and refuses blocks outside its
 * limits.
 */
#include "RURedOvarazEda/Broadcast/KYScreen/AudioUtil/KYSrceenAudioMixerUtil.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Samples = std::vector<std::int16_t>;

TEST(AudioMixerTest, SumsSaturateAtSixteenBits) {
    struct Case {
        std::int16_t a, b, sum;
    };
    // 30000 + 10000 = 40000 is clamped to 32767, while 32766 + 1 reaches the limit without
    // clamping.
    const Case cases[] = {
        {10000, 10000, 20000}, {30000, 10000, 32767},    {-30000, -10000, -32768}, {5, -7, -2},
        {32767, 32767, 32767}, {-32768, -32768, -32768}, {32767, -32768, -1},      {0, 0, 0},
        {32766, 1, 32767}};
    for (const Case& c : cases) {
        // Equals none of the expected sums, so an output left unwritten fails.
        std::int16_t out = 1234;
        MixToFloatFrame(&c.a, &c.b, &out, 1, 1);
        EXPECT_EQ(out, c.sum) << c.a << " + " << c.b;
    }
}

TEST(AudioMixerTest, StereoFramesMixSampleBySampleIntoTheDestination) {
    const Samples first{1, 2, 3, 4}, second{10, 20, 30, 40};
    Samples out(4, -1);
    MixToFloatFrame(first.data(), second.data(), out.data(), 2, 2);
    EXPECT_EQ(out, (Samples{11, 22, 33, 44}));
}

// In place, each pair must be read before its sum overwrites one of the two.
TEST(AudioMixerTest, DestinationMayBeEitherSource) {
    Samples first{1, 2, 3, 4}, second{10, 20, 30, 40};
    MixToFloatFrame(first.data(), second.data(), second.data(), 2, 2);
    EXPECT_EQ(second, (Samples{11, 22, 33, 44}));

    // Through the class operation the first array receives the mix, the second stays as it was.
    Samples data{100, -100, 32000, -32000}, scr{1, -1, 1000, -1000};
    const Samples scrBefore = scr;
    KYSrceenAudioMixerUtil::MixAudioFrameData(data.data(), scr.data(), 2, 2);
    EXPECT_EQ(data, (Samples{101, -101, 32767, -32768}));
    EXPECT_EQ(scr, scrBefore);
}

TEST(AudioMixerTest, FramesAboveTenMillisecondsOrTwoChannelsAreRefused) {
    struct Case {
        const char* name;
        std::int32_t samplesPerChannel, channels;
        bool mixed;
    };
    // The limit counts samples per channel: 480 stereo is 960 values and passes, 481 does not.
    const Case cases[] = {{"480 stereo", 480, 2, true},       {"481 stereo", 481, 2, false},
                          {"3 channels", 10, 3, false},       {"480 mono", 480, 1, true},
                          {"negative samples", -1, 2, false}, {"negative channels", 10, -1, false},
                          {"no samples", 0, 2, false},        {"no channels", 10, 0, false}};
    for (const Case& c : cases) {
        // Longer than the largest request of 481 * 2 = 962, so writes past the block show up.
        // Mixed samples become 7 + 5 = 12, the rest stay 7.
        Samples data(1500, 7), scr(1500, 5);
        KYSrceenAudioMixerUtil::MixAudioFrameData(data.data(), scr.data(), c.samplesPerChannel, c.channels);
        const std::size_t touched = c.mixed ? static_cast<std::size_t>(c.samplesPerChannel * c.channels) : 0;
        for (std::size_t i = 0; i < data.size(); ++i)
            ASSERT_EQ(data[i], i < touched ? 12 : 7) << c.name << ", sample " << i;
    }
}

}  // namespace
