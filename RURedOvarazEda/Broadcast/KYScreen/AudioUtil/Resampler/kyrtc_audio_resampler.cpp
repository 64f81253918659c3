#include "RURedOvarazEda/Broadcast/KYScreen/AudioUtil/Resampler/kyrtc_audio_resampler.h"

#include <speex/speex_resampler.h>

namespace ky {

void SpeexResamplerDestroyer::operator()(SpeexResamplerState_* state) const {
    speex_resampler_destroy(state);
}

namespace {

// Quality 3 is speexdsp's VoIP setting: about 82 dB alias rejection at a few microseconds per block.
constexpr int kResamplerQuality = 3;
constexpr std::int32_t kMaxBlockSamples = 32767;

// A block is 10 ms of one channel at `rate`: rate / 100 rounded down, which also lets rates such as
// 11025 Hz (110 samples) through.
bool isTenMillisecondBlock(std::int32_t samples, std::int32_t channels, std::int32_t rate) {
    if (channels != 1 || samples <= 0 || samples > kMaxBlockSamples) return false;
    return rate / samples == 100;
}

}  // namespace
}  // namespace ky

std::int32_t kyrtc_audio_resampler::resample_process(const std::int16_t* in_data, std::int32_t in_samples,
                                                     std::int32_t in_channels, std::int32_t in_rate,
                                                     std::int16_t* out_data, std::int32_t out_samples,
                                                     std::int32_t out_channels, std::int32_t out_rate) {
    if (in_data == nullptr || out_data == nullptr) return 0;
    if (!ky::isTenMillisecondBlock(in_samples, in_channels, in_rate)) return 0;
    if (!ky::isTenMillisecondBlock(out_samples, out_channels, out_rate)) return 0;

    if (push_resampler) {
        // The inner resampler's rates are the block sizes it was built with; a source that changed its
        // rate (or a caller with other block sizes) gets a fresh one, so the ratio is always right.
        spx_uint32_t built_in = 0;
        spx_uint32_t built_out = 0;
        speex_resampler_get_rate(push_resampler.get(), &built_in, &built_out);
        if (in_rate != fixed_in_rate || out_rate != fixed_out_rate ||
            built_in != static_cast<spx_uint32_t>(in_samples) ||
            built_out != static_cast<spx_uint32_t>(out_samples))
            push_resampler.reset();
    }
    if (!push_resampler) {
        int error = RESAMPLER_ERR_SUCCESS;
        push_resampler.reset(speex_resampler_init(1, static_cast<spx_uint32_t>(in_samples),
                                                  static_cast<spx_uint32_t>(out_samples),
                                                  ky::kResamplerQuality, &error));
        if (!push_resampler) return 0;
        fixed_in_rate = in_rate;
        fixed_out_rate = out_rate;
    }

    spx_uint32_t consumed = static_cast<spx_uint32_t>(in_samples);
    spx_uint32_t resampled_size = static_cast<spx_uint32_t>(out_samples);
    if (speex_resampler_process_int(push_resampler.get(), 0, in_data, &consumed, out_data, &resampled_size) !=
        RESAMPLER_ERR_SUCCESS)
        return 0;
    if (consumed != static_cast<spx_uint32_t>(in_samples) ||
        resampled_size != static_cast<spx_uint32_t>(out_samples))
        return 0;
    return static_cast<std::int32_t>(resampled_size);
}
