/*
 * Fills byte vectors with reproducible image and audio data and wraps them in sample buffers that
 * point into those vectors without copying. The object that owns the vectors must therefore
 * outlive each sample buffer taken from it. For comparison with output, the same data can also be
 * had as a string copy.
 */
#include "Support/TestSampleBuffers.h"

#include <cstring>

namespace ky::test {

Nv12Frame::Nv12Frame(int width, int height, std::uint8_t pattern)
    : width_(width),
      height_(height),
      luma_(static_cast<std::size_t>(width * height)),
      chroma_(static_cast<std::size_t>(width * height / 2)) {
    // The sums wrap modulo 256 and neighbouring bytes differ: with pattern 10, luma starts 10, 17,
    // 24 and chroma 30, 43, 56.
    for (std::size_t i = 0; i < luma_.size(); ++i) luma_[i] = static_cast<std::uint8_t>(pattern + i * 7);
    for (std::size_t i = 0; i < chroma_.size(); ++i)
        chroma_[i] = static_cast<std::uint8_t>(pattern * 3 + i * 13);
}

SampleBuffer Nv12Frame::sampleBuffer(std::optional<Value> orientation) const {
    PixelBuffer pixels;
    pixels.lumaPlane = luma_.data();
    pixels.lumaStride = static_cast<std::size_t>(width_);
    pixels.chromaPlane = chroma_.data();
    // A chroma row holds width / 2 pairs of two bytes, so its stride equals the luma stride.
    pixels.chromaStride = static_cast<std::size_t>(width_);
    pixels.width = width_;
    pixels.height = height_;
    SampleBuffer sample;
    sample.imageBuffer = pixels;
    sample.orientation = std::move(orientation);
    return sample;
}

std::string Nv12Frame::i420() const {
    std::string out(luma_.begin(), luma_.end());
    std::string u, v;
    // Splits the interleaved pairs into planes: chroma bytes 30, 43, 56, 69 give U 30, 56 and V
    // 43, 69.
    for (std::size_t i = 0; i + 1 < chroma_.size(); i += 2) {
        u += static_cast<char>(chroma_[i]);
        v += static_cast<char>(chroma_[i + 1]);
    }
    return out + u + v;
}

Pcm16Audio::Pcm16Audio(double sampleRate, std::vector<std::int16_t> samples)
    : sampleRate_(sampleRate), samples_(std::move(samples)) {}

Pcm16Audio Pcm16Audio::constant(double sampleRate, std::size_t frames, std::int16_t value) {
    // Two samples per frame, one for each channel: 480 frames make 960 samples, or 1920 bytes.
    return Pcm16Audio(sampleRate, std::vector<std::int16_t>(frames * 2, value));
}

SampleBuffer Pcm16Audio::sampleBuffer() const {
    AudioBuffer audio;
    audio.bytes = reinterpret_cast<const std::uint8_t*>(samples_.data());
    audio.length = samples_.size() * sizeof(std::int16_t);
    audio.description = AudioStreamDescription{sampleRate_, 0, 2, 16};
    SampleBuffer sample;
    sample.audio = audio;
    return sample;
}

std::string Pcm16Audio::bytes() const {
    std::string out(samples_.size() * sizeof(std::int16_t), '\0');
    std::memcpy(out.data(), samples_.data(), out.size());
    return out;
}

}  // namespace ky::test
