#include "e2e/AudioRun.h"

#include <cmath>
#include <cstring>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "RURedOvarazEda/Broadcast/KYScreenShareSampleHandler.h"
#include "e2e/Clocks.h"
#include "e2e/Fail.h"
#include "e2e/Usage.h"

namespace ky::e2e {

AudioFigures runAudio(HostLink& host, std::uint64_t seconds) {
    // One second of 1024-frame buffers at 44100 Hz, made before the clock starts: big-endian stereo
    // application audio (a 1 kHz tone), little-endian mono microphone audio (440 Hz).
    constexpr std::size_t kFrames = 1024;
    constexpr std::size_t kBuffers = 43;
    std::vector<std::vector<std::uint8_t>> app(kBuffers, std::vector<std::uint8_t>(kFrames * 4));
    std::vector<std::vector<std::uint8_t>> mic(kBuffers, std::vector<std::uint8_t>(kFrames * 2));
    for (std::size_t b = 0; b < kBuffers; ++b)
        for (std::size_t i = 0; i < kFrames; ++i) {
            const double t = static_cast<double>(b * kFrames + i) / 44100;
            const auto a = static_cast<std::uint16_t>(
                static_cast<std::int16_t>(8000 * std::sin(2 * std::numbers::pi * 1000 * t)));
            const auto m = static_cast<std::int16_t>(4000 * std::sin(2 * std::numbers::pi * 440 * t));
            app[b][4 * i] = app[b][4 * i + 2] = static_cast<std::uint8_t>(a >> 8);
            app[b][4 * i + 1] = app[b][4 * i + 3] = static_cast<std::uint8_t>(a & 0xff);
            std::memcpy(&mic[b][2 * i], &m, 2);
        }
    if (host.ask("audio " + std::to_string(seconds)) != "ok") fail("host refused the audio run");

    auto handler = KYScreenShareSampleHandler::sharedInstance();
    const auto pushes = static_cast<std::uint64_t>(static_cast<double>(seconds) * 44100 / kFrames);
    const Usage before = Usage::now();
    const std::int64_t thread0 = threadCpuNs();
    std::int64_t pushNs = 0;  // thread CPU inside processSampleBuffer: the pacing's sleeps left out
    const std::int64_t wall0 = nowNs(CLOCK_MONOTONIC);
    for (std::uint64_t n = 0; n < pushes; ++n) {
        sleepUntil(wall0 + static_cast<std::int64_t>(static_cast<double>(n * kFrames) / 44100 * 1e9));
        ky::SampleBuffer micBuffer;
        micBuffer.audio = ky::AudioBuffer{mic[n % kBuffers].data(), mic[n % kBuffers].size(),
                                          ky::AudioStreamDescription{44100, 0, 1, 16}};
        const std::int64_t push0 = threadCpuNs();
        handler->processSampleBuffer(micBuffer, ky::RPSampleBufferTypeAudioMic);
        ky::SampleBuffer appBuffer;
        appBuffer.audio =
            ky::AudioBuffer{app[n % kBuffers].data(), app[n % kBuffers].size(),
                            ky::AudioStreamDescription{44100, ky::kAudioFormatFlagIsBigEndian, 2, 16}};
        handler->processSampleBuffer(appBuffer, ky::RPSampleBufferTypeAudioApp);
        pushNs += threadCpuNs() - push0;
    }
    AudioFigures figures;
    figures.senderCpuMs = static_cast<double>((Usage::now() - before).cpuNs) / 1e6;
    figures.threadCpuMs = static_cast<double>(threadCpuNs() - thread0) / 1e6;
    figures.pushCpuMs = static_cast<double>(pushNs) / 1e6;
    std::istringstream reply(host.result(static_cast<int>(seconds) * 1000 + 30000));
    long long hostCpuNs = 0;
    unsigned long long full = 0;
    reply >> hostCpuNs >> full;
    figures.audioSeconds = static_cast<double>(pushes * kFrames) / 44100;
    figures.hostCpuMs = static_cast<double>(hostCpuNs) / 1e6;
    figures.fullPulls = full;
    figures.pulls = seconds * 100;
    return figures;
}

}  // namespace ky::e2e
