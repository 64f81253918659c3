#include "RURedOvarazEda/Broadcast/KYScreen/AudioUtil/Resampler/kyrtc_audio_resampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace {

// The phase counts from the start of the signal, not of the block, so consecutive blocks join
// without a jump. Block 1 of 441 samples starts at sample 441.
std::vector<std::int16_t> sineBlock(int block, int samples, int rate, double frequency) {
    std::vector<std::int16_t> out(static_cast<std::size_t>(samples));
    for (int i = 0; i < samples; ++i)
        out[static_cast<std::size_t>(i)] = static_cast<std::int16_t>(
            std::lround(16000 * std::sin(2 * std::numbers::pi * frequency * (block * samples + i) / rate)));
    return out;
}

TEST(AudioResamplerTest, FirstCallFixesTheRatesAndGivesOneBlock) {
    kyrtc_audio_resampler r;
    EXPECT_FALSE(r.hasInnerResampler());
    auto in = sineBlock(0, 441, 44100, 1000);
    std::vector<std::int16_t> out(480);
    EXPECT_EQ(r.resample_process(in.data(), 441, 1, 44100, out.data(), 480, 1, 48000), 480);
    EXPECT_TRUE(r.hasInnerResampler());
    EXPECT_EQ(r.fixedInRate(), 44100);
    EXPECT_EQ(r.fixedOutRate(), 48000);
}

TEST(AudioResamplerTest, LaterCallsRunOnWithTheFilterHistory) {
    // The same block through a wrapper that has seen the block before it, and through a fresh one: only
    // a kept history (no new inner resampler per call) makes them differ.
    kyrtc_audio_resampler running, fresh;
    auto first = sineBlock(0, 441, 44100, 1000);
    auto second = sineBlock(1, 441, 44100, 1000);
    std::vector<std::int16_t> a(480), b(480);
    ASSERT_EQ(running.resample_process(first.data(), 441, 1, 44100, a.data(), 480, 1, 48000), 480);
    // Overwrites the output of the first block, so `a` holds only the second block, as `b` does.
    ASSERT_EQ(running.resample_process(second.data(), 441, 1, 44100, a.data(), 480, 1, 48000), 480);
    ASSERT_EQ(fresh.resample_process(second.data(), 441, 1, 44100, b.data(), 480, 1, 48000), 480);
    EXPECT_NE(a, b);
}

// `result` is the expected return value: the samples written, or 0 for a refusal, which also
// selects the checks made afterwards.
struct BlockCase {
    const char* name;
    std::int32_t inSamples, inChannels, inRate, outSamples, outChannels, outRate;
    std::int32_t result;
};

// Named, so that a case reads the same in every build (gtest would print the object's bytes).
void PrintTo(const BlockCase& c, std::ostream* out) {
    *out << c.name;
}

class AudioResamplerBlockTest : public ::testing::TestWithParam<BlockCase> {};

TEST_P(AudioResamplerBlockTest, OnlyTenMillisecondBlocksOfOneChannelPass) {
    const BlockCase& c = GetParam();
    kyrtc_audio_resampler r;
    // Longer than the largest block in the table, 32768, so even an oversized case stays within
    // real memory. The 7 marks output that was never written.
    std::vector<std::int16_t> in(40000, 100), out(40000, 7);
    EXPECT_EQ(r.resample_process(in.data(), c.inSamples, c.inChannels, c.inRate, out.data(), c.outSamples,
                                 c.outChannels, c.outRate),
              c.result);
    if (c.result == 0) {  // a refused block changes nothing
        EXPECT_FALSE(r.hasInnerResampler());
        EXPECT_EQ(r.fixedInRate(), 0);
        EXPECT_EQ(r.fixedOutRate(), 0);
        EXPECT_EQ(out[0], 7);
    } else {
        EXPECT_EQ(r.fixedInRate(), c.inRate);
        EXPECT_EQ(r.fixedOutRate(), c.outRate);
    }
}

// A block is a hundredth of the rate, with a little slack: 440 samples at 44100 Hz last 9.98 ms
// and pass, 400 last 9.07 ms and do not. The signs of -441 and -1 must not cancel out into a valid
// 441. At 50 Hz the block rounds down to 0 samples and is refused. 3276799 / 100 gives 32767, the
// longest block that passes.
INSTANTIATE_TEST_SUITE_P(Blocks, AudioResamplerBlockTest,
                         ::testing::Values(BlockCase{"Cd", 441, 1, 44100, 480, 1, 48000, 480},
                                           BlockCase{"RoundedDown440", 440, 1, 44100, 480, 1, 48000, 480},
                                           BlockCase{"Short400", 400, 1, 44100, 480, 1, 48000, 0},
                                           BlockCase{"OutRateZero", 441, 1, 44100, 0, 1, 0, 0},
                                           BlockCase{"InChannelsZero", 441, 0, 44100, 480, 1, 48000, 0},
                                           BlockCase{"OutChannelsZero", 441, 1, 44100, 480, 0, 48000, 0},
                                           BlockCase{"Rate11025", 110, 1, 11025, 441, 1, 44100, 441},
                                           BlockCase{"Rate8000", 80, 1, 8000, 480, 1, 48000, 480},
                                           BlockCase{"Rate9999", 99, 1, 9999, 480, 1, 48000, 0},
                                           BlockCase{"RateBelow100", 0, 1, 50, 480, 1, 48000, 0},
                                           BlockCase{"NegativeBlock", -441, -1, 44100, 480, 1, 48000, 0},
                                           BlockCase{"TwoChannels", 882, 2, 88200, 960, 2, 96000, 0},
                                           BlockCase{"LargestBlock", 32767, 1, 3276799, 480, 1, 48000, 480},
                                           BlockCase{"BlockOver32767", 32768, 1, 3276800, 480, 1, 48000, 0}),
                         [](const auto& param) { return std::string(param.param.name); });

// Sizes and rates are valid in both calls, so the null pointer alone causes the refusal, and no
// inner resampler may be created on the way.
TEST(AudioResamplerTest, NullBuffersFail) {
    kyrtc_audio_resampler r;
    std::vector<std::int16_t> block(480);
    EXPECT_EQ(r.resample_process(nullptr, 441, 1, 44100, block.data(), 480, 1, 48000), 0);
    EXPECT_EQ(r.resample_process(block.data(), 441, 1, 44100, nullptr, 480, 1, 48000), 0);
    EXPECT_FALSE(r.hasInnerResampler());
}

TEST(AudioResamplerTest, OtherRatesAreAdoptedWithAFreshInnerResampler) {
    kyrtc_audio_resampler r;
    // Sized for the largest output below, 960 samples at 96000 Hz.
    std::vector<std::int16_t> out(960);
    auto cd = sineBlock(0, 441, 44100, 1000);
    ASSERT_EQ(r.resample_process(cd.data(), 441, 1, 44100, out.data(), 480, 1, 48000), 480);
    // A refused block leaves the fixed rates alone.
    EXPECT_EQ(r.resample_process(cd.data(), 400, 1, 44100, out.data(), 480, 1, 48000), 0);
    EXPECT_EQ(r.fixedInRate(), 44100);

    // The source switches to 32 kHz: the new rates hold, with a fresh filter (equal to a new wrapper's).
    auto wide = sineBlock(0, 320, 32000, 1000);
    // Equal output proves that nothing of the 44100 Hz signal is left in the filter: any history
    // carried over would change the start of the block.
    std::vector<std::int16_t> adopted(480), expected(480);
    EXPECT_EQ(r.resample_process(wide.data(), 320, 1, 32000, adopted.data(), 480, 1, 48000), 480);
    EXPECT_EQ(r.fixedInRate(), 32000);
    EXPECT_EQ(r.fixedOutRate(), 48000);
    kyrtc_audio_resampler fresh;
    ASSERT_EQ(fresh.resample_process(wide.data(), 320, 1, 32000, expected.data(), 480, 1, 48000), 480);
    EXPECT_EQ(adopted, expected);

    // And the output rate may change as well.
    EXPECT_EQ(r.resample_process(wide.data(), 320, 1, 32000, out.data(), 960, 1, 96000), 960);
    EXPECT_EQ(r.fixedOutRate(), 96000);
}

TEST(AudioResamplerTest, EveryBlockOfEveryCommonRatePairGivesExactlyOneBlock) {
    const std::int32_t rates[] = {8000, 11025, 16000, 22050, 24000, 32000, 44100, 48000, 88200, 96000};
    for (std::int32_t from : rates)
        for (std::int32_t to : rates) {
            // A new wrapper for each pair, so each starts without history or fixed rates. Pairs of
            // equal rates are included.
            kyrtc_audio_resampler r;
            // Integer division: 11025 Hz gives 110 samples rather than 110.25, and 22050 Hz gives
            // 220. The output count must still be exact.
            const std::int32_t in = from / 100, out = to / 100;
            std::vector<std::int16_t> result(static_cast<std::size_t>(out));
            // Half a second of signal, so a count that slips only now and then would be caught.
            for (int block = 0; block < 50; ++block) {
                auto samples = sineBlock(block, in, from, 440);
                ASSERT_EQ(r.resample_process(samples.data(), in, 1, from, result.data(), out, 1, to), out)
                    << from << " -> " << to << ", block " << block;
            }
        }
}

}  // namespace
