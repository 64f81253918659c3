#pragma once
// Mixing of two frames of signed 16-bit interleaved PCM by saturating addition. Stateless; any thread,
// also concurrently, as long as two calls do not write the same destination.

#include <cstddef>
#include <cstdint>

#include "RURedOvarazEda/KYExport.h"

/// destination = first + second, sample by sample, limited to -32768..32767. Frames of at most 480
/// samples per channel and at most 2 channels; larger ones are refused and nothing is written. The
/// destination may be either source.
KY_EXPORT void MixToFloatFrame(const std::int16_t* first, const std::int16_t* second,
                               std::int16_t* destination, std::size_t samplesPerChannel,
                               std::size_t channels);

class KY_EXPORT KYSrceenAudioMixerUtil {
public:
    /// Mixes scr_data into data in place (MixToFloatFrame with data as first source and destination); a
    /// negative count refuses the frames.
    static void MixAudioFrameData(std::int16_t* data, const std::int16_t* scr_data,
                                  std::int32_t samplesPerChannel, std::int32_t channels);
};
