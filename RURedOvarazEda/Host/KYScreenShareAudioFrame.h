#pragma once
// KYScreenShareAudioFrame: one block of interleaved signed 16-bit PCM as the host hands it to the app. A
// plain value object, made on the host's socket delegate queue; not for concurrent changes.

#include <cstdint>
#include <optional>

#include "RURedOvarazEda/Core/KYData.h"

class KYScreenShareAudioFrame {
public:
    std::int32_t sampleRate = 44100;  // Hz
    std::int32_t channels = 2;
    /// Samples of each channel in audioData.
    std::uint64_t samplesPerChannel = 0;
    /// The PCM bytes as received; none until set.
    std::optional<ky::Data> audioData;
};
