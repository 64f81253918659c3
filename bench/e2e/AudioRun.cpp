/*
 * Measures what pushing the same synthetic audio costs on two paths. runAudio builds the tones,
 * then alternates libraryRound and floorRound, which both hand their pushes to paced for timing.
 * Each round first asks the host to get ready, pushes at real-time pace, then reads one reply with
 * the host's CPU time and a count. Everything adds up in one AudioFigures, and a refused request
 * or a floor byte count that does not match is reported through fail.
 */
#include "e2e/AudioRun.h"

#include <unistd.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "RURedOvarazEda/Broadcast/KYScreenShareSampleHandler.h"
#include "RURedOvarazEda/Link/KYFrameMessage.h"
#include "e2e/AudioFloor.h"
#include "e2e/Clocks.h"
#include "e2e/Fail.h"
#include "e2e/FloorTransport.h"
#include "e2e/LibrarySender.h"
#include "e2e/Usage.h"

namespace ky::e2e {

namespace {

constexpr std::size_t kFrames = 1024;
constexpr std::uint64_t kPushesPerRound = 43;  // a second of 1024-frame buffers at 44100 Hz
constexpr std::int32_t kRate = 48000;

// One second of buffers, made before the clock starts: big-endian stereo application audio (a 1 kHz
// tone), native mono microphone audio (440 Hz).
struct Tones {
    std::vector<std::vector<std::uint8_t>> app, mic;

    Tones()
        : app(kPushesPerRound, std::vector<std::uint8_t>(kFrames * 4)),
          mic(kPushesPerRound, std::vector<std::uint8_t>(kFrames * 2)) {
        for (std::size_t b = 0; b < kPushesPerRound; ++b)
            for (std::size_t i = 0; i < kFrames; ++i) {
                // Time runs on across buffers, so the tone has no jump where one ends and the next
                // starts.
                const double t = static_cast<double>(b * kFrames + i) / 44100;
                const auto a = static_cast<std::uint16_t>(
                    static_cast<std::int16_t>(8000 * std::sin(2 * std::numbers::pi * 1000 * t)));
                const auto m = static_cast<std::int16_t>(4000 * std::sin(2 * std::numbers::pi * 440 * t));
                // Both channels get the same bytes, so the floor takes its one-resampler path for
                // the application audio.
                app[b][4 * i] = app[b][4 * i + 2] = static_cast<std::uint8_t>(a >> 8);
                app[b][4 * i + 1] = app[b][4 * i + 3] = static_cast<std::uint8_t>(a & 0xff);
                std::memcpy(&mic[b][2 * i], &m, 2);
            }
    }
};

// A round: kPushesPerRound turns, one every 1024 frames of 44100 Hz, each calling `push(n)`; what they
// used is added to `use`.
template <typename Push>
void paced(AudioUse& use, Push push) {
    const Usage before = Usage::now();
    const std::int64_t thread0 = threadCpuNs();
    std::int64_t pushNs = 0;
    const std::int64_t wall0 = nowNs(CLOCK_MONOTONIC);
    for (std::uint64_t n = 0; n < kPushesPerRound; ++n) {
        // Each turn is timed from the round's start, not from the previous turn, so late wake-ups
        // do not add up. Turn 1 is due at 23.2 ms, turn 42 at about 975 ms.
        sleepUntil(wall0 + static_cast<std::int64_t>(static_cast<double>(n * kFrames) / 44100 * 1e9));
        // Read after the sleep, so the push figure leaves out the cost of pacing.
        const std::int64_t push0 = threadCpuNs();
        push(n);
        pushNs += threadCpuNs() - push0;
    }
    use.senderCpuMs += static_cast<double>((Usage::now() - before).cpuNs) / 1e6;
    use.threadCpuMs += static_cast<double>(threadCpuNs() - thread0) / 1e6;
    use.pushCpuMs += static_cast<double>(pushNs) / 1e6;
}

void libraryRound(HostLink& host, const Tones& tones, AudioFigures& figures) {
    if (host.ask("audio 1") != "ok") fail("host refused the audio run");
    auto handler = KYScreenShareSampleHandler::sharedInstance();
    paced(figures.library, [&](std::uint64_t n) {
        ky::SampleBuffer micBuffer;
        micBuffer.audio = ky::AudioBuffer{tones.mic[n].data(), tones.mic[n].size(),
                                          ky::AudioStreamDescription{44100, 0, 1, 16}};
        handler->processSampleBuffer(micBuffer, ky::RPSampleBufferTypeAudioMic);
        ky::SampleBuffer appBuffer;
        appBuffer.audio =
            ky::AudioBuffer{tones.app[n].data(), tones.app[n].size(),
                            ky::AudioStreamDescription{44100, ky::kAudioFormatFlagIsBigEndian, 2, 16}};
        handler->processSampleBuffer(appBuffer, ky::RPSampleBufferTypeAudioApp);
    });
    std::istringstream reply(host.result(31000));
    long long hostCpuNs = 0;
    unsigned long long full = 0;
    reply >> hostCpuNs >> full;
    figures.library.hostCpuMs += static_cast<double>(hostCpuNs) / 1e6;
    figures.fullPulls += full;
    // One round's worth: a second pulled 10 ms at a time.
    figures.pulls += 100;
}

void floorRound(HostLink& host, const Tones& tones, AudioFloor& floor, AudioFigures& figures) {
    if (host.ask("drain") != "ok") fail("host refused the audio floor's run");
    const int fd = plainConnect(host.plainPort());
    std::uint64_t sent = 0;
    paced(figures.floor, [&](std::uint64_t n) {
        // Microphone first, since pushApp mixes only what is already waiting.
        floor.pushMic(reinterpret_cast<const std::int16_t*>(tones.mic[n].data()), kFrames);
        sent += floor.pushApp(tones.app[n].data(), kFrames, fd);
    });
    // Closed before the result is read, so the host sees the stream end.
    close(fd);
    std::istringstream reply(host.result());
    long long hostCpuNs = 0;
    unsigned long long read = 0;
    reply >> hostCpuNs >> read;
    // The byte totals must match, or the host's CPU time would stand for less work than was sent.
    if (read != sent) fail("the audio floor's bytes did not all arrive");
    figures.floor.hostCpuMs += static_cast<double>(hostCpuNs) / 1e6;
}

}  // namespace

AudioFigures runAudio(HostLink& host, const KYScreenShareBroadcaster& broadcaster, std::uint64_t seconds) {
    const Tones tones;
    // Sized from the library's header for a 4096-byte payload, so that the floor's header lines
    // weigh the same.
    AudioFloor floor(headerLineSize(broadcaster, ky::makeAudioHeader(kRate, kFrames * 4)));
    AudioFigures figures;
    for (std::uint64_t round = 0; round < seconds; ++round) {
        // Each round starts with the other path, so that neither is always the first after a pause.
        if (round % 2 == 0) libraryRound(host, tones, figures);
        floorRound(host, tones, floor, figures);
        if (round % 2 == 1) libraryRound(host, tones, figures);
    }
    // 43 buffers of 1024 frames are 44032 frames, so a round is about 0.998 s of audio rather than
    // a full second.
    figures.audioSeconds = static_cast<double>(seconds * kPushesPerRound * kFrames) / 44100;
    return figures;
}

}  // namespace ky::e2e
