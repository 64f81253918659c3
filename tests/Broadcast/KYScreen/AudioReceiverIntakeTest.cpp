#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <bit>
#include <limits>
#include <string>
#include <vector>

#include "Broadcast/KYScreen/AudioTestSupport.h"
#include "Support/FakePlatformFixture.h"

namespace ky::test {
namespace {

using Samples = std::vector<std::int16_t>;
using Bytes = std::vector<std::uint8_t>;

class AudioReceiverIntakeTest : public FakePlatformFixture {
protected:
    // The receiver holds its delegate only weakly, so the fixture's own shared pointer keeps it
    // alive for the length of a test.
    AudioReceiverIntakeTest() { receiver->setDelegate(delegate); }

    // The defaults mean application audio wanted at 48000 Hz, so a 48000 Hz format is not
    // resampled. Passing nullopt makes a buffer with bytes but no description.
    void push(const Bytes& bytes, std::optional<AudioStreamDescription> format, std::uint64_t rate = 48000,
              std::int64_t type = 0) {
        receiver->pushAudioCMSampleBuffer(audioSampleBuffer(bytes, format), rate, type);
    }

    std::shared_ptr<AudioReceiverProbe> receiver = std::make_shared<AudioReceiverProbe>();
    std::shared_ptr<DeliveryLog> deliveries = std::make_shared<DeliveryLog>();
    std::shared_ptr<KYSrceenAudioReceiverDelegate> delegate = recordingDelegate(deliveries);
};

// The bytes of the receiver's buffers in memory now, page by page.
std::size_t residentBytes(const ZeroedPages& block) {
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    // mincore fills one entry per page, so a partial last page counts too: 4097 bytes in 4096-byte
    // pages need two entries.
    std::vector<unsigned char> pages((block.size() + page - 1) / page);
    // A failed query counts the whole block as resident, so the checks for zero and for an upper
    // bound fail instead of passing by accident.
    if (mincore(block.bytes(), block.size(), pages.data()) != 0) return block.size();
    std::size_t resident = 0;
    for (unsigned char p : pages) resident += (p & 1) * page;
    return resident;
}

TEST_F(AudioReceiverIntakeTest, BuffersBecomeResidentOnlyAsFarAsTheyAreUsed) {
    ASSERT_GE(receiver->buffers.size(), 10 * kAudioReceiverBufferSamples * sizeof(std::int16_t));
    EXPECT_EQ(residentBytes(receiver->buffers), 0u);
    // An application and a microphone push resampled, 1024 frames each: a few pages of each buffer used.
    const Bytes tone = bytesOf(stereoTone(0, 1024, 44100, 1000, 0.5, 0.25));
    // The microphone goes first so that its samples are waiting when the application push mixes,
    // which brings both sets of buffers into use.
    push(tone, pcm16(44100, 2), 48000, 1);
    push(tone, pcm16(44100, 2), 48000, 0);
    ASSERT_FALSE(deliveries->lengths().empty());
    EXPECT_GT(residentBytes(receiver->buffers), 0u);
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    // Each of ten buffers may use 8192 bytes plus two pages for partly used ends: with 4096-byte
    // pages that is 4 pages each, 163840 bytes in all.
    EXPECT_LE(residentBytes(receiver->buffers), 10 * (4096 * 2 / page + 2) * page);
}

struct LayoutCase {
    std::string name;
    Bytes bytes;
    AudioStreamDescription format;
    Samples stored;
};

// Named, so that a case reads the same in every build (gtest would print the object's bytes).
void PrintTo(const LayoutCase& c, std::ostream* out) {
    *out << c.name;
}

// Mono is written twice, channels past the second are skipped and a trailing partial frame is cut.
// Floats are clamped to -1..1, scaled by 32767 and truncated toward zero: 0.5 gives 16383.5,
// stored as 16383, and -2.0 gives -32767, not -32768. Planar input holds the whole left channel
// before the right.
std::vector<LayoutCase> layoutCases() {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    return {
        {"InterleavedStereo", bytesOf(Samples{1, -2, 3, -4}), pcm16(48000, 2), {1, -2, 3, -4}},
        {"MonoRepeatsEverySample", bytesOf(Samples{5, -6, 7}), pcm16(48000, 1), {5, 5, -6, -6, 7, 7}},
        {"PlanarStereoInterleaves",
         bytesOf(Samples{1, 2, 3, -1, -2, -3}),
         pcm16(48000, 2, kAudioFormatFlagIsNonInterleaved),
         {1, -1, 2, -2, 3, -3}},
        {"BigEndianSwapsBytePairs",
         Bytes{0x12, 0x34, 0x56, 0x78},
         pcm16(48000, 2, kAudioFormatFlagIsBigEndian),
         {0x1234, 0x5678}},
        {"BigEndianMono", Bytes{0x12, 0x34}, pcm16(48000, 1, kAudioFormatFlagIsBigEndian), {0x1234, 0x1234}},
        {"BigEndianPlanar",
         Bytes{0x00, 0x01, 0x00, 0x02, 0xff, 0xff, 0xff, 0xfe},
         pcm16(48000, 2, kAudioFormatFlagIsBigEndian | kAudioFormatFlagIsNonInterleaved),
         {1, -1, 2, -2}},
        {"FourChannelsKeepTheFirstTwo",
         bytesOf(Samples{1, 2, 3, 4, 5, 6, 7, 8}),
         pcm16(48000, 4),
         {1, 2, 5, 6}},
        {"FloatFullScaleIsSymmetricAndTruncates",
         bytesOf(std::vector<float>{1.0f, -1.0f, -2.0f, 2.0f, 0.5f, -0.5f}),
         pcmFloat(48000, 2),
         {32767, -32767, -32767, 32767, 16383, -16383}},
        {"FloatNaNIsSilence", bytesOf(std::vector<float>{nan, 0.0f}), pcmFloat(48000, 2), {0, 0}},
        {"FloatPlanar",
         bytesOf(std::vector<float>{0.5f, 1.0f, -0.5f, -1.0f}),
         pcmFloat(48000, 2, kAudioFormatFlagIsNonInterleaved),
         {16383, -16383, 32767, -32767}},
        {"FloatMono", bytesOf(std::vector<float>{0.25f}), pcmFloat(48000, 1), {8191, 8191}},
        {"FloatFourChannels",
         bytesOf(std::vector<float>{0.5f, -0.5f, 1.0f, 1.0f}),
         pcmFloat(48000, 4),
         {16383, -16383}},
        {"HalfAStereoFrameIsLeftOut", bytesOf(Samples{1, 2, 3}), pcm16(48000, 2), {1, 2}},
        {"PartialFourChannelFrameIsLeftOut", bytesOf(Samples{1, 2, 3, 4, 5, 6}), pcm16(48000, 4), {1, 2}},
    };
}

class AudioReceiverLayoutTest : public AudioReceiverIntakeTest,
                                public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(AudioReceiverLayoutTest, EveryLayoutBecomesSixteenBitInterleavedStereo) {
    const LayoutCase& c = GetParam();
    push(c.bytes, c.format);
    EXPECT_EQ(deliveries->samples(), c.stored);
    // Lengths count bytes, two per sample: the four samples of InterleavedStereo arrive as one
    // delivery of 8.
    EXPECT_EQ(deliveries->lengths(),
              std::vector<std::uint16_t>{static_cast<std::uint16_t>(2 * c.stored.size())});
    EXPECT_EQ(receiver->resamplerAppLeft, nullptr);  // same rate: nothing resampled
    EXPECT_TRUE(log->lines().empty());
}

INSTANTIATE_TEST_SUITE_P(Layouts, AudioReceiverLayoutTest, ::testing::ValuesIn(layoutCases()),
                         [](const auto& param) { return param.param.name; });

TEST_F(AudioReceiverIntakeTest, AtTheRequestedRateAPushDeliversItsOwnSamplesUnchanged) {
    Samples frames = stereoTone(0, 1024, 44100, 1000, 0.5, 0.25);
    push(bytesOf(frames), pcm16(44100, 2), 44100);
    EXPECT_EQ(deliveries->lengths(), std::vector<std::uint16_t>{4096});
    EXPECT_EQ(deliveries->samples(), frames);
}

// A dropped buffer must not reach the delegate even with length 0, which an accepted push that
// completes no block does. The 200 waiting microphone samples would shrink if any of these pushes
// got as far as mixing.
TEST_F(AudioReceiverIntakeTest, BuffersWithoutAudioBytesOrDescriptionAreDroppedSilently) {
    push(bytesOf(Samples(200, 9)), pcm16(48000, 2), 48000, 1);  // microphone samples waiting
    const Bytes some = bytesOf(Samples{1, 2});
    receiver->pushAudioCMSampleBuffer(SampleBuffer{}, 48000, 0);  // no audio at all
    push(some, std::nullopt);                                     // no description
    push(Bytes{}, pcm16(48000, 2));                               // length 0
    SampleBuffer noBytes;
    noBytes.audio = AudioBuffer{nullptr, 4, pcm16(48000, 2)};
    receiver->pushAudioCMSampleBuffer(noBytes, 48000, 0);
    EXPECT_TRUE(deliveries->lengths().empty());
    EXPECT_EQ(receiver->micAudioIndex, 200);
    EXPECT_TRUE(log->lines().empty());
}

TEST_F(AudioReceiverIntakeTest, MicrophonePushesOnlyWaitAndOtherTypesAreNotStored) {
    push(bytesOf(Samples{1, 2, 3, 4}), pcm16(48000, 2), 48000, 1);
    push(bytesOf(Samples{5, 6}), pcm16(44100, 1), 44100, 1);
    push(bytesOf(Samples{7, 8}), pcm16(48000, 2), 48000, 2);
    // The rates differ here, yet no resampler may be created for a type that is not stored.
    push(bytesOf(Samples{7, 8}), pcm16(44100, 2), 48000, -1);
    EXPECT_TRUE(deliveries->lengths().empty());
    EXPECT_EQ(receiver->waitingMic(), (Samples{1, 2, 3, 4, 5, 5, 6, 6}));
    EXPECT_EQ(receiver->appAudioIndex, 0);
    EXPECT_EQ(receiver->resamplerAppLeft, nullptr);
    EXPECT_EQ(receiver->resampleMicLeft, nullptr);
}

TEST_F(AudioReceiverIntakeTest, SamplesPastTheBytesOfANarrowWidthReadAsSilenceNotAsAnEarlierPush) {
    // Type 2 delivers nothing, but if its samples linger in a working buffer they show up as 12345
    // in the next push.
    push(bytesOf(Samples(1000, 12345)), pcm16(48000, 2), 48000, 2);
    deliveries->clear();
    // 8-bit widths are taken as 16-bit samples: 4 bytes make 4 samples, the last two beyond the bytes.
    push(Bytes{0x01, 0x02, 0x03, 0x04}, AudioStreamDescription{48000, 0, 2, 8});
    const Samples stored = deliveries->samples();
    ASSERT_EQ(stored.size(), 4u);
    EXPECT_EQ(stored[2], 0);
    EXPECT_EQ(stored[3], 0);
}

struct RejectCase {
    std::string name;
    std::size_t bytes;
    AudioStreamDescription format;
    std::uint64_t rate;
    std::string logLine;
};

// Named, so that a case reads the same in every build (gtest would print the object's bytes).
void PrintTo(const RejectCase& c, std::ostream* out) {
    *out << c.name;
}

class AudioReceiverRejectTest : public AudioReceiverIntakeTest,
                                public ::testing::WithParamInterface<RejectCase> {};

TEST_P(AudioReceiverRejectTest, ABufferThatDoesNotFitIsRejectedWithOneLineTouchingNothing) {
    const RejectCase& c = GetParam();
    // State that must survive: waiting microphone samples and pending application samples.
    push(bytesOf(Samples(300, 77)), pcm16(48000, 2), 48000, 1);
    // 1024 frames fill two blocks of 441 and leave 142 pending per channel, so a reject that
    // cleared or added to them would change the indices.
    push(bytesOf(stereoTone(0, 1024, 44100, 1000, 0.5, 0.5)), pcm16(44100, 2), 48000, 0);
    const Samples mic = receiver->waitingMic();
    const std::int32_t pendingLeft = receiver->inLeftAppResampleBufferIndex;
    const std::int32_t pendingRight = receiver->inRightAppResampleBufferIndex;
    deliveries->clear();

    push(Bytes(c.bytes, 0x11), c.format, c.rate, 0);
    EXPECT_EQ(log->lines(), std::vector<std::string>{c.logLine});
    EXPECT_TRUE(deliveries->lengths().empty());
    EXPECT_EQ(receiver->waitingMic(), mic);
    EXPECT_EQ(receiver->inLeftAppResampleBufferIndex, pendingLeft);
    EXPECT_EQ(receiver->inRightAppResampleBufferIndex, pendingRight);
    EXPECT_EQ(receiver->appAudioIndex, 0);
}

// 768002 bytes are 384001 samples, one too many, and 192001 mono samples double to 384002. 200000
// bytes of mono are 100000 samples, or 200000 in stereo; six times that is 1200000, and the logged
// 1200960 has one more 10 ms stereo block of 960. At 50 Hz a 10 ms block would be half a frame.
INSTANTIATE_TEST_SUITE_P(
    Rejects, AudioReceiverRejectTest,
    ::testing::Values(
        RejectCase{
            "LongerThanTheIntakeBuffer", 768002, pcm16(48000, 2), 48000,
            "audio buffer of 768002 bytes (384001 samples) does not fit the intake buffer of 384000 samples, "
            "dropped"},
        RejectCase{
            "EightBitSamplesBeyondTheIntakeBuffer", 500000, AudioStreamDescription{48000, 0, 2, 8}, 48000,
            "audio buffer of 500000 bytes (500000 samples) does not fit the intake buffer of 384000 samples, "
            "dropped"},
        RejectCase{"MonoWhoseDoubleDoesNotFit", 384002, pcm16(48000, 1), 48000, "totalSamples size: 384002"},
        RejectCase{
            "ResampledUpwardBeyondTheIntakeBuffer", 200000, pcm16(8000, 1), 48000,
            "audio buffer of 200000 samples at 8000 Hz resamples to 1200960 samples at 48000 Hz, more than "
            "the intake buffer of 384000 samples, dropped"},
        RejectCase{"SourceRateWithoutA10msBlock", 4096, pcm16(50, 2), 48000,
                   "audio at 50 Hz cannot be resampled to 48000 Hz, dropped"},
        RejectCase{"RequestedRateZero", 4096, pcm16(44100, 2), 0,
                   "audio at 44100 Hz cannot be resampled to 0 Hz, dropped"},
        RejectCase{"RequestedRateBeyondTheBlockLimit", 4096, pcm16(44100, 2), 5000000000ull,
                   "audio at 44100 Hz cannot be resampled to 5000000000 Hz, dropped"},
        RejectCase{"SourceRateNotANumber", 4096, pcm16(std::numeric_limits<double>::quiet_NaN(), 2), 48000,
                   "audio at nan Hz cannot be resampled to 48000 Hz, dropped"}),
    [](const auto& param) { return param.param.name; });

// 192000 mono samples double to exactly the 384000 that fit, which is 768000 bytes. Lengths are
// 16-bit and a frame is 4 bytes, so 65532 is the largest whole-frame piece; eleven of them leave
// 47148 bytes.
TEST_F(AudioReceiverIntakeTest, TheLargestMonoBufferFitsAndGoesOutInWholeFrames) {
    Samples mono(192000);
    // The period 30011 fits in 16 bits and does not line up with the 16383 frames of a piece, so a
    // repeated or swapped piece is noticed.
    for (std::size_t i = 0; i < mono.size(); ++i) mono[i] = static_cast<std::int16_t>(i % 30011);
    push(bytesOf(mono), pcm16(48000, 1));
    EXPECT_TRUE(log->lines().empty());
    std::vector<std::uint16_t> expected(11, 65532);
    expected.push_back(768000 - 11 * 65532);
    EXPECT_EQ(deliveries->lengths(), expected);
    const Samples stored = deliveries->samples();
    ASSERT_EQ(stored.size(), 384000u);
    for (std::size_t i = 0; i < mono.size(); ++i) {
        ASSERT_EQ(stored[2 * i], mono[i]) << i;
        ASSERT_EQ(stored[2 * i + 1], mono[i]) << i;
    }
}

}  // namespace
}  // namespace ky::test
