#include "RURedOvarazEda/Broadcast/KYScreen/AudioUtil/KYSrceenAudioMixerUtil.h"

#include <algorithm>

namespace ky {
namespace {

constexpr std::size_t kMaxMixChannels = 2;
constexpr std::size_t kMaxMixSamplesPerChannel = 480;  // 10 ms at 48000 Hz

// Rounds half away from zero and saturates; the sums are whole numbers, so this is a clamp.
std::int16_t saturatedSample(float x) {
    return static_cast<std::int16_t>(std::clamp(x, -32768.0f, 32767.0f));
}

}  // namespace
}  // namespace ky

void MixToFloatFrame(const std::int16_t* first, const std::int16_t* second, std::int16_t* destination,
                     std::size_t samplesPerChannel, std::size_t channels) {
    if (samplesPerChannel > ky::kMaxMixSamplesPerChannel || channels > ky::kMaxMixChannels) return;
    if (first == nullptr || second == nullptr || destination == nullptr) return;
    // Every read comes before any write, so the destination may be one of the sources. Sums of two
    // 16-bit samples are exact in float, so adding both sources in one pass changes nothing.
    float accumulator[ky::kMaxMixChannels][ky::kMaxMixSamplesPerChannel];
    for (std::size_t i = 0; i < samplesPerChannel; ++i)
        for (std::size_t ch = 0; ch < channels; ++ch) {
            const std::size_t at = i * channels + ch;
            accumulator[ch][i] = static_cast<float>(first[at]) + static_cast<float>(second[at]);
        }
    for (std::size_t i = 0; i < samplesPerChannel; ++i)
        for (std::size_t ch = 0; ch < channels; ++ch)
            destination[i * channels + ch] = ky::saturatedSample(accumulator[ch][i]);
}

void KYSrceenAudioMixerUtil::MixAudioFrameData(std::int16_t* data, const std::int16_t* scr_data,
                                               std::int32_t samplesPerChannel, std::int32_t channels) {
    // Widened as the unsigned size: a negative count becomes a huge one and is refused.
    MixToFloatFrame(data, scr_data, data, static_cast<std::size_t>(samplesPerChannel),
                    static_cast<std::size_t>(channels));
}
