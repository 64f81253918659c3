#pragma once
// Sample buffers for the broadcaster's tests: an NV12 screen frame and 16-bit PCM audio that own their
// bytes and lend them out as ky::SampleBuffer views, as the embedding app would.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "RURedOvarazEda/Platform/KYSampleBuffer.h"

namespace ky::test {

/// An NV12 frame of even size whose every byte depends on `pattern`, so frames can be told apart.
class Nv12Frame {
public:
    Nv12Frame(int width, int height, std::uint8_t pattern);
    /// A video sample buffer over this frame; with `orientation` as its orientation attachment.
    SampleBuffer sampleBuffer(std::optional<Value> orientation = std::nullopt) const;
    /// The frame as packed I420 at its own size: the payload a 0 x 0 target gives.
    std::string i420() const;

private:
    int width_;
    int height_;
    std::vector<std::uint8_t> luma_;
    std::vector<std::uint8_t> chroma_;  // Cb Cr interleaved, width bytes per row
};

/// Interleaved signed 16-bit stereo in native byte order at `sampleRate`.
class Pcm16Audio {
public:
    Pcm16Audio(double sampleRate, std::vector<std::int16_t> samples);
    /// `frames` stereo frames, every sample `value`.
    static Pcm16Audio constant(double sampleRate, std::size_t frames, std::int16_t value);
    SampleBuffer sampleBuffer() const;
    /// The samples' bytes, as a block of them goes out.
    std::string bytes() const;

private:
    double sampleRate_;
    std::vector<std::int16_t> samples_;
};

}  // namespace ky::test
