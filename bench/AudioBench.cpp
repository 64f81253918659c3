// The audio pipeline's costs: an application push against the bare inner resampler doing the same
// blocks of the same samples (the ratio is what the intake, splitting, interleaving and mixing add), and
// the saturating mixer.

#include <benchmark/benchmark.h>
#include <speex/speex_resampler.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <numbers>
#include <vector>

#include "RURedOvarazEda/Broadcast/KYScreen/AudioUtil/KYSrceenAudioMixerUtil.h"
#include "RURedOvarazEda/Broadcast/KYScreen/KYSrceenAudioReceiver.h"

namespace {

constexpr std::size_t kFrames = 1024;
constexpr int kSourceRate = 44100;
constexpr int kRate = 48000;
// One 10 ms block per channel: 441 samples in, 480 out. A push of 1024 frames is no multiple of
// 441, so a remainder carries over to the next push.
constexpr std::int32_t kIn10 = kSourceRate / 100;
constexpr std::int32_t kOut10 = kRate / 100;

// Scaling by 32767 keeps the result within 16 bits for amplitudes up to 1.
std::int16_t toneSample(std::size_t frame, double frequency, double amplitude) {
    return static_cast<std::int16_t>(
        std::lround(amplitude * 32767 *
                    std::sin(2 * std::numbers::pi * frequency * static_cast<double>(frame) / kSourceRate)));
}

// 1024 stereo frames of 16-bit big-endian PCM: the screen recorder's application audio.
std::vector<std::uint8_t> bigEndianStereo(double frequency) {
    // Two channels of two bytes per frame: 4096 bytes.
    std::vector<std::uint8_t> bytes(kFrames * 4);
    for (std::size_t i = 0; i < kFrames * 2; ++i) {
        // Even samples are left at amplitude 0.5, odd ones right at 0.25; i / 2 gives both
        // channels of a frame the same instant. The unsigned cast keeps the bit pattern of
        // negative samples: -2 becomes 0xFFFE, stored as FF, FE.
        const auto u = static_cast<std::uint16_t>(toneSample(i / 2, frequency, i % 2 ? 0.25 : 0.5));
        bytes[2 * i] = static_cast<std::uint8_t>(u >> 8);
        bytes[2 * i + 1] = static_cast<std::uint8_t>(u & 0xff);
    }
    return bytes;
}

// The buffer is built on the vector's own pointer, so the vector must outlive its use.
ky::SampleBuffer audioBuffer(const std::vector<std::uint8_t>& bytes) {
    ky::SampleBuffer buffer;
    buffer.audio =
        ky::AudioBuffer{bytes.data(), bytes.size(),
                        ky::AudioStreamDescription{kSourceRate, ky::kAudioFormatFlagIsBigEndian, 2, 16}};
    return buffer;
}

double seconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

void BM_ApplicationPushVersusInnerResampler(benchmark::State& state) {
    auto receiver = std::make_shared<KYSrceenAudioReceiver>();
    auto delegate = std::make_shared<KYSrceenAudioReceiverDelegate>();
    delegate->onReceiveAudioData = [](const std::uint8_t* data, std::uint16_t length) {
        benchmark::DoNotOptimize(data);
        benchmark::DoNotOptimize(length);
    };
    receiver->setDelegate(delegate);
    const auto app = bigEndianStereo(1000);
    const auto mic = bigEndianStereo(300);
    const ky::SampleBuffer appBuffer = audioBuffer(app), micBuffer = audioBuffer(mic);

    // The bare resampler gets the very blocks the push resamples: the same channel samples, and 2 or 3
    // blocks per channel per push as the pending count runs.
    int error = 0;
    // One mono state per channel, because a resampler carries filter history from block to block.
    // The ratio 441:480 equals 44100:48000.
    SpeexResamplerState* left = speex_resampler_init(1, kIn10, kOut10, 3, &error);
    SpeexResamplerState* right = speex_resampler_init(1, kIn10, kOut10, 3, &error);
    // 32 blocks are 14112 samples, 0.32 s or 320 whole periods of 1000 Hz, so wrapping from block
    // 31 to 0 leaves no jump in the tone.
    std::vector<std::int16_t> leftIn(kIn10 * 32), rightIn(kIn10 * 32), out(kOut10);
    for (std::size_t i = 0; i < leftIn.size(); ++i) {
        leftIn[i] = toneSample(i, 1000, 0.5);
        rightIn[i] = toneSample(i, 1000, 0.25);
    }
    std::size_t pending = 0, block = 0;

    double pushSeconds = 0, innerSeconds = 0;
    for (auto _ : state) {
        receiver->pushAudioCMSampleBuffer(micBuffer, kRate, 1);  // microphone audio waiting, not timed
        const auto t0 = std::chrono::steady_clock::now();
        receiver->pushAudioCMSampleBuffer(appBuffer, kRate, 0);
        const auto t1 = std::chrono::steady_clock::now();
        // Pending runs 1024, 583, 142 on the first push, giving two blocks; the fourth starts at
        // 426 + 1024 = 1450 and gives three. Exactly 441 would stay pending.
        for (pending += kFrames; pending > static_cast<std::size_t>(kIn10);
             pending -= kIn10, block = (block + 1) % 32) {
            for (auto [st, in] : {std::pair{right, &rightIn}, std::pair{left, &leftIn}}) {
                // Speex overwrites both lengths with the samples consumed and produced, so they
                // are set anew for each call.
                spx_uint32_t inLength = kIn10, outLength = kOut10;
                speex_resampler_process_int(st, 0, in->data() + block * kIn10, &inLength, out.data(),
                                            &outLength);
                benchmark::DoNotOptimize(out.data());
            }
        }
        const auto t2 = std::chrono::steady_clock::now();
        pushSeconds += seconds(t1 - t0);
        innerSeconds += seconds(t2 - t1);
        // Only the application push counts as the iteration's time; UseManualTime at the
        // registration makes the library use this value.
        state.SetIterationTime(seconds(t1 - t0));
    }
    speex_resampler_destroy(left);
    speex_resampler_destroy(right);
    // kAvgIterations divides the total by the iterations, giving microseconds per push.
    state.counters["inner_us"] = benchmark::Counter(innerSeconds * 1e6, benchmark::Counter::kAvgIterations);
    state.counters["push_over_inner"] = pushSeconds / innerSeconds;
}
BENCHMARK(BM_ApplicationPushVersusInnerResampler)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Holds 480 stereo frames, 960 samples. Two tones at 0.6 can sum to nearly 1.2 of full scale, as
// around sample 185, so the mixer also meets sums beyond 16 bits.
void BM_MixToFloatFrame480Stereo(benchmark::State& state) {
    std::vector<std::int16_t> first(960), second(960), out(960);
    for (std::size_t i = 0; i < first.size(); ++i) {
        first[i] = toneSample(i, 1000, 0.6);
        second[i] = toneSample(i, 300, 0.6);
    }
    for (auto _ : state) {
        MixToFloatFrame(first.data(), second.data(), out.data(), 480, 2);
        benchmark::DoNotOptimize(out.data());
        // Makes the compiler treat the output as read, so the mix is not dropped as a dead store.
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_MixToFloatFrame480Stereo);

}  // namespace
