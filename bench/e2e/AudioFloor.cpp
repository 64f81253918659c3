/*
 * Takes both streams from 44100 Hz to 48000 Hz and sends them as one. Each channel gathers source
 * samples until it has a whole 10 ms block, so leftovers carry from call to call. pushMic sends
 * nothing itself: its output waits in micWaiting_ until pushApp mixes it in and writes header and
 * samples to the socket. pushApp therefore sets the pace, and a pushMic call must come before the
 * pushApp call that is to carry it.
 */
#include "e2e/AudioFloor.h"

#include <algorithm>
#include <cstdio>

#include "e2e/Fail.h"
#include "e2e/FloorTransport.h"

namespace ky::e2e {

namespace {

constexpr spx_uint32_t kIn10 = 441;   // 10 ms at 44100 Hz
constexpr spx_uint32_t kOut10 = 480;  // 10 ms at 48000 Hz
constexpr int kQuality = 3;

SpeexResamplerState* tenMillisecondResampler() {
    int error = 0;
    SpeexResamplerState* made = speex_resampler_init(1, kIn10, kOut10, kQuality, &error);
    if (!made) fail("no resampler");
    return made;
}

}  // namespace

AudioFloor::AudioFloor(std::size_t headerSize) : header_("dataSize", headerSize) {
    for (Channel* c : {&mic_, &appLeft_, &appRight_}) c->resampler = tenMillisecondResampler();
}

AudioFloor::~AudioFloor() {
    for (Channel* c : {&mic_, &appLeft_, &appRight_}) speex_resampler_destroy(c->resampler);
}

void AudioFloor::Channel::resample(std::vector<std::int16_t>& out) {
    std::size_t used = 0;
    // With 1000 samples pending, two blocks of 441 are taken and 118 stay. The output grows by a
    // full block first, then shrinks to the count the resampler reports.
    for (; pending.size() - used >= kIn10; used += kIn10) {
        const std::size_t at = out.size();
        out.resize(at + kOut10);
        spx_uint32_t in = kIn10, made = kOut10;
        speex_resampler_process_int(resampler, 0, pending.data() + used, &in, out.data() + at, &made);
        out.resize(at + made);
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(used));
}

void AudioFloor::pushMic(const std::int16_t* samples, std::size_t frames) {
    mic_.pending.insert(mic_.pending.end(), samples, samples + frames);
    mic_.resample(micWaiting_);
}

std::size_t AudioFloor::pushApp(const std::uint8_t* bytes, std::size_t frames, int fd) {
    auto sample = [bytes](std::size_t i) {
        // The high byte comes first: 0xFF, 0x38 becomes 0xFF38, which is -200 as a signed sample.
        return static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]));
    };
    bool equal = true;
    for (std::size_t f = 0; f < frames && equal; ++f) equal = sample(2 * f) == sample(2 * f + 1);
    for (std::size_t f = 0; f < frames; ++f) {
        appLeft_.pending.push_back(sample(2 * f));
        if (!equal) appRight_.pending.push_back(sample(2 * f + 1));
    }
    left_.clear();
    right_.clear();
    appLeft_.resample(left_);
    if (!equal) appRight_.resample(right_);
    const std::vector<std::int16_t>& right = equal ? left_ : right_;

    // Interleaved stereo; the microphone's waiting samples mixed in, as far as they go.
    const std::size_t out = std::min(left_.size(), right.size());
    const std::size_t withMic = std::min(out, micWaiting_.size());
    mixed_.resize(2 * out);
    for (std::size_t i = 0; i < out; ++i) {
        // Summed in 32 bits and halved, so 30000 and 20000 give 25000 instead of overflowing;
        // without a microphone sample the application's passes unchanged.
        const std::int32_t m = i < withMic ? micWaiting_[i] : 0;
        const std::int32_t d = i < withMic ? 2 : 1;
        mixed_[2 * i] = static_cast<std::int16_t>((left_[i] + m) / d);
        mixed_[2 * i + 1] = static_cast<std::int16_t>((right[i] + m) / d);
    }
    // Only what was mixed is dropped; the surplus waits for the next application buffer.
    micWaiting_.erase(micWaiting_.begin(), micWaiting_.begin() + static_cast<std::ptrdiff_t>(withMic));

    const std::size_t payload = mixed_.size() * sizeof(std::int16_t);
    char size[24];
    const int n = std::snprintf(size, sizeof size, "%zu", payload);
    const std::string& head = header_.with({size, static_cast<std::size_t>(n)});
    plainSend(fd, head, mixed_.data(), payload);
    return head.size() + payload;
}

}  // namespace ky::e2e
