#pragma once
// The audio run: one application and one microphone buffer every 23.2 ms (44100 Hz, resampled to
// 48000 Hz), in rounds of a second that take turns between the library (through the real sample handler,
// into the host's ring, pulled 10 ms at a time by a thread of the host) and the audio floor (on the
// plain socket, drained by the host).

#include <cstdint>
#include <memory>

#include "RURedOvarazEda/Broadcast/KYScreenShareBroadcaster.h"
#include "e2e/HostLink.h"

namespace ky::e2e {

// What one path used over its rounds.
struct AudioUse {
    double senderCpuMs = 0;  // the whole broadcaster process
    double threadCpuMs = 0;  // the calling thread, the pacing's sleeps included
    double pushCpuMs = 0;    // the calling thread inside the pushes
    double hostCpuMs = 0;    // the whole host process: the library's pulls too, the floor's drain
};

struct AudioFigures {
    double audioSeconds = 0;  // of audio pushed, on each path
    AudioUse library, floor;
    std::uint64_t fullPulls = 0;
    std::uint64_t pulls = 0;
};

/// `seconds` rounds on each path; the library's go through `broadcaster`'s connection.
AudioFigures runAudio(HostLink& host, const KYScreenShareBroadcaster& broadcaster, std::uint64_t seconds);

}  // namespace ky::e2e
