// A mono source, and a stereo one whose channels are equal, has its left channel alone resampled until
// its channels part. The same stereo audio through a receiver told to resample both channels is the
// oracle: every delivered sample must be the same, across rate changes and the switch to real stereo.

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "Broadcast/KYScreen/AudioTestSupport.h"
#include "Support/FakePlatformFixture.h"

namespace ky::test {
namespace {

using Samples = std::vector<std::int16_t>;

// Stream types handed to the receiver with each push. The suite runs each case once with either of
// them.
constexpr std::int64_t kApp = 0, kMic = 1;

// A run of pushes in one format. A mono segment still reaches dualMono and bothResampled as stereo
// with equal channels. {true, 44100, 40, 1024} is 40 pushes of 1024 frames, 40960 frames or about
// 0.93 s.
struct Segment {
    bool mono;  // else stereo with a tone of its own on each channel
    double rate;
    std::size_t pushes, frames;
};

struct Case {
    std::string name;
    std::vector<Segment> segments;
};

// GoogleTest finds this by argument-dependent lookup and prints the name in failure messages
// instead of the raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

// Most cases start mono and then part, so the right channel has to take over in mid-stream. The
// push sizes matter too: 10 ms at 44100 Hz is 441 frames, so pushes of 100 frames need several to
// make one block.
const Case kCases[] = {
    {"MonoThroughout", {{true, 44100, 40, 1024}}},
    {"MonoThenStereo", {{true, 44100, 20, 1024}, {false, 44100, 20, 1024}}},
    {"MonoRateChangeThenStereo", {{true, 44100, 10, 1024}, {true, 32000, 10, 700}, {false, 32000, 10, 700}}},
    {"Mono8kThenStereo", {{true, 8000, 12, 160}, {false, 8000, 12, 160}}},
    {"Mono22050ThenStereo", {{true, 22050, 12, 512}, {false, 22050, 12, 512}}},
    {"Mono96kThenStereo", {{true, 96000, 12, 2048}, {false, 96000, 12, 2048}}},
    {"PushesShorterThanABlockThenStereo", {{true, 44100, 30, 100}, {false, 44100, 30, 100}}},
    {"BlocksTooShortToFollowThenStereo", {{true, 4000, 12, 100}, {false, 4000, 12, 100}}},
    {"StereoThenMono", {{false, 44100, 10, 1024}, {true, 44100, 10, 1024}}},
};

class MonoSourcePlay : public FakePlatformFixture {
protected:
    // One receiver with its own log, so the three sides never share state. Members are initialized
    // in declaration order before the constructor body runs: deliveries must stay above delegate,
    // whose initializer captures it.
    struct Side {
        explicit Side(bool bothChannelsResampled = false) {
            receiver->setDelegate(delegate);
            receiver->resampleEqualChannelsOnce = !bothChannelsResampled;
        }
        std::shared_ptr<AudioReceiverProbe> receiver = std::make_shared<AudioReceiverProbe>();
        std::shared_ptr<DeliveryLog> deliveries = std::make_shared<DeliveryLog>();
        std::shared_ptr<KYSrceenAudioReceiverDelegate> delegate = recordingDelegate(deliveries);

        void push(const Samples& samples, AudioStreamDescription format, std::int64_t type) {
            // The sample buffer only points into these bytes, so they need a name that lives until
            // the push returns.
            const auto bytes = bytesOf(samples);
            receiver->pushAudioCMSampleBuffer(audioSampleBuffer(bytes, format), 48000, type);
            // The microphone is delivered mixed into application audio, here silence that needs no
            // resampling.
            if (type == kMic) {
                // 960 samples are 480 stereo frames, 10 ms at 48000 Hz.
                const auto silence = bytesOf(Samples(960, 0));
                receiver->pushAudioCMSampleBuffer(audioSampleBuffer(silence, pcm16(48000, 2)), 48000, kApp);
            }
        }
    };

    // Plays the case: `mono` gets mono segments as mono buffers, `dualMono` and `bothResampled` the same
    // as stereo with equal channels.
    void play(const Case& c, std::int64_t type) {
        // Runs on across pushes and segments, so a tone continues smoothly from push to push. At a
        // rate change its phase jumps, but by the same amount for all three sides.
        std::size_t frame = 0;
        for (const Segment& s : c.segments)
            for (std::size_t p = 0; p < s.pushes; ++p, frame += s.frames) {
                // Both channels come from the same sine, so equal amplitudes give samples that are
                // equal bit for bit.
                const Samples stereo = stereoTone(frame, s.frames, s.rate, 440, 0.4, s.mono ? 0.4 : 0.2);
                if (!s.mono) {
                    // Another tone on the right, so the channels really part.
                    Samples parted = stereo;
                    // Left amplitude 0 leaves the left channel untouched. On the right the two
                    // tones peak at 0.2 + 0.3 = 0.5 of full scale, so the sum below fits 16 bits.
                    const Samples other = stereoTone(frame, s.frames, s.rate, 1250, 0, 0.3);
                    for (std::size_t i = 1; i < parted.size(); i += 2)
                        parted[i] = static_cast<std::int16_t>(parted[i] + other[i]);
                    // From here on the three inputs are identical, so a difference in output can
                    // only stem from what each receiver did before or how it takes up the right
                    // channel.
                    for (Side* side : {&mono, &dualMono, &bothResampled})
                        side->push(parted, pcm16(s.rate, 2), type);
                    continue;
                }
                Samples left(s.frames);
                for (std::size_t i = 0; i < s.frames; ++i) left[i] = stereo[2 * i];
                mono.push(left, pcm16(s.rate, 1), type);
                dualMono.push(stereo, pcm16(s.rate, 2), type);
                bothResampled.push(stereo, pcm16(s.rate, 2), type);
            }
    }

    // Only bothResampled has the shortcut for equal channels turned off, which makes it the
    // reference.
    Side mono, dualMono, bothResampled{true};
};

class AudioReceiverMonoSourceTest : public MonoSourcePlay,
                                    public ::testing::WithParamInterface<std::tuple<Case, std::int64_t>> {};

TEST_P(AudioReceiverMonoSourceTest, DeliversWhatBothChannelsResampledWould) {
    const auto& [c, type] = GetParam();
    play(c, type);
    const Samples expected = bothResampled.deliveries->samples();
    // Guards against an empty comparison: three receivers that deliver nothing, or only silence,
    // would agree as well.
    ASSERT_GT(expected.size(), 1000u);
    ASSERT_TRUE(std::any_of(expected.begin(), expected.end(), [](std::int16_t s) { return s != 0; }));
    for (const Side* side : {&mono, &dualMono}) {
        const Samples got = side->deliveries->samples();
        const char* source = side == &mono ? "mono" : "stereo with equal channels";
        // Must be fatal and come first, because the loop indexes both vectors by the size of one.
        ASSERT_EQ(got.size(), expected.size()) << source;
        for (std::size_t i = 0; i < got.size(); ++i)
            ASSERT_EQ(got[i], expected[i])
                << source << ", sample " << i << " (" << (i % 2 ? "right" : "left") << ")";
    }
}

using AudioReceiverMonoSourceWorkTest = MonoSourcePlay;

TEST_F(AudioReceiverMonoSourceWorkTest, AMonoSourceMakesNoRightResamplerUntilItsChannelsPart) {
    play({"Mono", {{true, 44100, 10, 1024}}}, kApp);
    // The same receivers play on. The silence pushed along with the microphone is already at 48000
    // Hz, so it creates no application resampler either.
    play({"Mono", {{true, 44100, 10, 1024}}}, kMic);
    for (const Side* side : {&mono, &dualMono}) {
        EXPECT_EQ(side->receiver->resamplerAppRight, nullptr);
        EXPECT_EQ(side->receiver->resampleMicRight, nullptr);
    }
    EXPECT_NE(bothResampled.receiver->resamplerAppRight, nullptr);
    EXPECT_NE(bothResampled.receiver->resampleMicRight, nullptr);
    // A single push of 1024 frames holds two whole blocks of 441, enough to make the microphone's
    // right resampler. The application side has seen no parted channels and must stay without one.
    play({"Stereo", {{false, 44100, 1, 1024}}}, kMic);
    for (const Side* side : {&mono, &dualMono}) {
        EXPECT_EQ(side->receiver->resamplerAppRight, nullptr);
        EXPECT_NE(side->receiver->resampleMicRight, nullptr);
    }
}

INSTANTIATE_TEST_SUITE_P(Sources, AudioReceiverMonoSourceTest,
                         ::testing::Combine(::testing::ValuesIn(kCases), ::testing::Values(kApp, kMic)),
                         [](const auto& param) {
                             // GoogleTest accepts only letters, digits and underscores here, so
                             // case names must keep to them and be unique.
                             return std::get<0>(param.param).name +
                                    (std::get<1>(param.param) == kApp ? "_App" : "_Mic");
                         });

}  // namespace
}  // namespace ky::test
