#pragma once
// Audio test helpers: sample buffers built from bytes, a delegate that records every delivery, a look
// inside the receiver, tones, and a tone's signal-to-noise ratio by least squares.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <numbers>
#include <optional>
#include <vector>

#include "RURedOvarazEda/Broadcast/KYScreen/KYSrceenAudioReceiver.h"

namespace ky::test {

inline AudioStreamDescription pcm16(double rate, std::uint32_t channels, std::uint32_t flags = 0) {
    return {rate, flags, channels, 16};
}
inline AudioStreamDescription pcmFloat(double rate, std::uint32_t channels, std::uint32_t flags = 0) {
    return {rate, flags | kAudioFormatFlagIsFloat, channels, 32};
}

template <typename T>
std::vector<std::uint8_t> bytesOf(const std::vector<T>& values) {
    std::vector<std::uint8_t> bytes(values.size() * sizeof(T));
    if (!bytes.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
}

/// An audio sample buffer over `bytes`, which must outlive the push.
inline SampleBuffer audioSampleBuffer(const std::vector<std::uint8_t>& bytes,
                                      std::optional<AudioStreamDescription> description) {
    SampleBuffer buffer;
    buffer.audio = AudioBuffer{bytes.data(), bytes.size(), description};
    return buffer;
}

/// Every delivery, in order; thread-safe.
class DeliveryLog {
public:
    void record(const std::uint8_t* data, std::uint16_t length) {
        std::lock_guard lock(mutex_);
        lengths_.push_back(length);
        const std::size_t at = samples_.size();
        samples_.resize(at + length / 2);
        if (length) std::memcpy(samples_.data() + at, data, length);
    }
    std::vector<std::uint16_t> lengths() const {
        std::lock_guard lock(mutex_);
        return lengths_;
    }
    /// All delivered samples, concatenated.
    std::vector<std::int16_t> samples() const {
        std::lock_guard lock(mutex_);
        return samples_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        lengths_.clear();
        samples_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::uint16_t> lengths_;
    std::vector<std::int16_t> samples_;
};

inline std::shared_ptr<KYSrceenAudioReceiverDelegate> recordingDelegate(
    const std::shared_ptr<DeliveryLog>& log) {
    auto delegate = std::make_shared<KYSrceenAudioReceiverDelegate>();
    delegate->onReceiveAudioData = [log](const std::uint8_t* data, std::uint16_t length) {
        log->record(data, length);
    };
    return delegate;
}

/// The receiver with its stores and stages in reach.
class AudioReceiverProbe : public KYSrceenAudioReceiver {
public:
    using KYSrceenAudioReceiver::appAudioIndex;
    using KYSrceenAudioReceiver::buffers;
    using KYSrceenAudioReceiver::inLeftAppResampleBufferIndex;
    using KYSrceenAudioReceiver::inLeftMicResampleBufferIndex;
    using KYSrceenAudioReceiver::inRightAppResampleBufferIndex;
    using KYSrceenAudioReceiver::inRightMicResampleBufferIndex;
    using KYSrceenAudioReceiver::micAudio;
    using KYSrceenAudioReceiver::micAudioIndex;
    using KYSrceenAudioReceiver::resampleAppSourceBuffer;
    using KYSrceenAudioReceiver::resampleEqualChannelsOnce;
    using KYSrceenAudioReceiver::resampleMicLeft;
    using KYSrceenAudioReceiver::resampleMicRight;
    using KYSrceenAudioReceiver::resamplerAppLeft;
    using KYSrceenAudioReceiver::resamplerAppRight;

    std::vector<std::int16_t> waitingMic() const {
        return {micAudio, micAudio + static_cast<std::ptrdiff_t>(micAudioIndex)};
    }
};

/// `frames` stereo frames (left, right) of a sine of `frequency` Hz and `amplitude` (full scale 32767)
/// starting at frame `first`; a channel with amplitude 0 is silent.
inline std::vector<std::int16_t> stereoTone(std::size_t first, std::size_t frames, double rate,
                                            double frequency, double leftAmplitude, double rightAmplitude) {
    std::vector<std::int16_t> out(frames * 2);
    for (std::size_t i = 0; i < frames; ++i) {
        const double s = std::sin(2 * std::numbers::pi * frequency * static_cast<double>(first + i) / rate);
        out[2 * i] = static_cast<std::int16_t>(std::lround(leftAmplitude * 32767 * s));
        out[2 * i + 1] = static_cast<std::int16_t>(std::lround(rightAmplitude * 32767 * s));
    }
    return out;
}

/// One channel of interleaved stereo samples, from frame `from` on.
inline std::vector<double> channel(const std::vector<std::int16_t>& stereo, std::size_t which,
                                   std::size_t from) {
    std::vector<double> out;
    for (std::size_t i = 2 * from + which; i < stereo.size(); i += 2) out.push_back(stereo[i]);
    return out;
}

/// Fits a*cos + b*sin at `frequency` plus an offset by least squares and returns the fitted sinusoid's
/// power over the residual's, in dB (a signal at another frequency leaves a large residual).
inline double toneSnrDb(const std::vector<double>& x, double frequency, double rate) {
    // Normal equations of the three basis functions cos, sin, 1.
    double m[3][4] = {};
    for (std::size_t n = 0; n < x.size(); ++n) {
        const double w = 2 * std::numbers::pi * frequency * static_cast<double>(n) / rate;
        const double basis[3] = {std::cos(w), std::sin(w), 1.0};
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) m[r][c] += basis[r] * basis[c];
            m[r][3] += basis[r] * x[n];
        }
    }
    for (int p = 0; p < 3; ++p)  // Gauss-Jordan; the matrix is well conditioned over many periods
        for (int r = 0; r < 3; ++r) {
            if (r == p) continue;
            const double f = m[r][p] / m[p][p];
            for (int c = p; c < 4; ++c) m[r][c] -= f * m[p][c];
        }
    const double a = m[0][3] / m[0][0], b = m[1][3] / m[1][1], offset = m[2][3] / m[2][2];
    double signal = 0, residual = 0;
    for (std::size_t n = 0; n < x.size(); ++n) {
        const double w = 2 * std::numbers::pi * frequency * static_cast<double>(n) / rate;
        const double fit = a * std::cos(w) + b * std::sin(w);
        signal += fit * fit;
        const double e = x[n] - fit - offset;
        residual += e * e;
    }
    return 10 * std::log10(signal / residual);
}

}  // namespace ky::test
