#pragma once
// kyrtc_audio_resampler: one 10 ms block of one channel at one rate to one 10 ms block at another, with
// the filter history carried from block to block. Not thread-safe: its owner serialises the calls.

#include <cstdint>
#include <memory>

#include "RURedOvarazEda/KYExport.h"

struct SpeexResamplerState_;

namespace ky {
struct KY_EXPORT SpeexResamplerDestroyer {
    void operator()(SpeexResamplerState_* state) const;
};
}  // namespace ky

class KY_EXPORT kyrtc_audio_resampler {
public:
    kyrtc_audio_resampler() = default;
    kyrtc_audio_resampler(const kyrtc_audio_resampler&) = delete;
    kyrtc_audio_resampler& operator=(const kyrtc_audio_resampler&) = delete;

    /// Resamples one block: in_samples = in_rate / 100 and out_samples = out_rate / 100 (each at most
    /// 32767), one channel on both sides. The first good call fixes the rates; a call with other rates
    /// adopts them with a fresh inner resampler (the stream changed). Result: out_samples, the samples
    /// written to out_data, or 0 when the call fails (any other block or channel count: nothing changes).
    std::int32_t resample_process(const std::int16_t* in_data, std::int32_t in_samples,
                                  std::int32_t in_channels, std::int32_t in_rate, std::int16_t* out_data,
                                  std::int32_t out_samples, std::int32_t out_channels, std::int32_t out_rate);

    /// The rates in use; 0 until the first good call.
    std::int32_t fixedInRate() const { return fixed_in_rate; }
    std::int32_t fixedOutRate() const { return fixed_out_rate; }
    bool hasInnerResampler() const { return push_resampler != nullptr; }

private:
    std::unique_ptr<SpeexResamplerState_, ky::SpeexResamplerDestroyer> push_resampler;
    std::int32_t fixed_in_rate = 0;
    std::int32_t fixed_out_rate = 0;
};
