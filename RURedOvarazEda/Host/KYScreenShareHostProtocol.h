#pragma once
// KYScreenShareHostProtocol: what the app's media engine calls on the host, from its own thread.

#include <cstdint>

#include "RURedOvarazEda/KYExport.h"

class KY_EXPORT KYScreenShareHostProtocol {
public:
    virtual ~KYScreenShareHostProtocol() = default;
    /// Moves the oldest `length` bytes of stored audio into the buffer at `*data` (at least `length`
    /// bytes) and writes their format to `*sampleRate` (Hz) and `*channels`. True only when exactly
    /// `length` bytes were delivered; with fewer held, those few are delivered to the start of the buffer
    /// and the result is false. With no audio store the format is not written.
    virtual bool pullAudioData(std::uint8_t** data, std::int32_t length, std::int32_t* sampleRate,
                               std::int32_t* channels) = 0;
};
