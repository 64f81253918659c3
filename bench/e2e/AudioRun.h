#pragma once
// The audio run: through the real sample handler, one application and one microphone buffer every
// 23.2 ms (44100 Hz, resampled to 48000 Hz), into the host's ring, pulled 10 ms at a time by a thread of
// the host.

#include <cstdint>

#include "e2e/HostLink.h"

namespace ky::e2e {

struct AudioFigures {
    double audioSeconds = 0;  // of audio pushed
    double senderCpuMs = 0;   // the whole broadcaster process
    double threadCpuMs = 0;   // the calling thread, the pacing's sleeps included
    double pushCpuMs = 0;     // the calling thread inside processSampleBuffer
    double hostCpuMs = 0;     // the whole host process, its pulls included
    std::uint64_t fullPulls = 0;
    std::uint64_t pulls = 0;
};

AudioFigures runAudio(HostLink& host, std::uint64_t seconds);

}  // namespace ky::e2e
