/*
 * Produces fixed-size audio buffers from a computed sine or from a file read through libsndfile.
 * Each constructor settles the stream description first and then calls setUp(), which sizes the
 * one byte buffer and points the sample at it. From then on advance() overwrites those bytes in
 * place, so the sample never has to be rebuilt. The first error stays in error_ and makes every
 * later advance() return false.
 */
#include "AudioSource.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <numbers>

namespace ky::demo {

namespace {
constexpr std::uint32_t kNativeEndian =
    std::endian::native == std::endian::big ? kAudioFormatFlagIsBigEndian : 0;
}

// The step is the phase gained per frame: 440 Hz at 48000 Hz gives about 0.0576 radians.
AudioSource::AudioSource(double hertz, double amplitude, ToneFormat format)
    : step_(2 * std::numbers::pi * hertz / format.sampleRate), amplitude_(amplitude) {
    description_.mSampleRate = format.sampleRate;
    description_.mFormatFlags = format.bigEndian ? kAudioFormatFlagIsBigEndian : 0;
    description_.mChannelsPerFrame = static_cast<std::uint32_t>(format.channels);
    description_.mBitsPerChannel = 16;
    setUp();
}

AudioSource::AudioSource(const std::string& path) {
    SF_INFO info{};
    file_.reset(sf_open(path.c_str(), SFM_READ, &info));
    if (!file_) {
        error_ = path + ": " + sf_strerror(nullptr);
        return;
    }
    if (info.channels < 1 || info.channels > 2 || info.samplerate < 8000 || info.samplerate > 384000 ||
        info.frames == 0) {
        error_ = path + ": needs one or two channels at 8000 to 384000 Hz and at least one frame";
        return;
    }
    // libsndfile converts every other sample format to float while reading, so two cases cover all
    // files.
    fileIsFloat_ = (info.format & SF_FORMAT_SUBMASK) != SF_FORMAT_PCM_16;
    description_.mSampleRate = info.samplerate;
    description_.mFormatFlags = fileIsFloat_ ? kAudioFormatFlagIsFloat : kNativeEndian;
    description_.mChannelsPerFrame = static_cast<std::uint32_t>(info.channels);
    description_.mBitsPerChannel = fileIsFloat_ ? 32 : 16;
    setUp();
}

void AudioSource::setUp() {
    // Stereo 16-bit takes 1024 * 2 * 2 = 4096 bytes. The sample keeps a bare pointer, so bytes_
    // must not be resized afterwards.
    bytes_.resize(kFramesPerBuffer * description_.mChannelsPerFrame * (description_.mBitsPerChannel / 8));
    AudioBuffer audio;
    audio.bytes = bytes_.data();
    audio.length = bytes_.size();
    audio.description = description_;
    sample_.audio = audio;
}

bool AudioSource::readFile() {
    const auto channels = static_cast<std::size_t>(description_.mChannelsPerFrame);
    std::size_t done = 0;
    // A file of 300 frames fills a buffer as 300 + 300 + 300 + 124, with three rewinds. Reading
    // any frame resets the count, so only two rewinds in a row without a frame give up.
    for (int rewinds = 0; done < kFramesPerBuffer && rewinds < 2;) {
        const auto want = static_cast<sf_count_t>(kFramesPerBuffer - done);
        const sf_count_t got =
            fileIsFloat_
                ? sf_readf_float(file_.get(), reinterpret_cast<float*>(bytes_.data()) + done * channels, want)
                : sf_readf_short(file_.get(), reinterpret_cast<short*>(bytes_.data()) + done * channels,
                                 want);
        if (got > 0) {
            done += static_cast<std::size_t>(got);
            rewinds = 0;
            continue;
        }
        if (sf_seek(file_.get(), 0, SEEK_SET) < 0) break;  // the end of the file: loop
        ++rewinds;
    }
    if (done < kFramesPerBuffer) {
        error_ = "the audio file cannot be read any more";
        return false;
    }
    return true;
}

bool AudioSource::advance() {
    // Comes before the test of file_, because a file refused for its format is still open.
    if (!ok()) return false;
    if (file_) return readFile();
    const auto channels = static_cast<std::size_t>(description_.mChannelsPerFrame);
    const bool swap = (description_.mFormatFlags & kAudioFormatFlagIsBigEndian) != kNativeEndian;
    auto* samples = reinterpret_cast<std::int16_t*>(bytes_.data());
    for (std::size_t f = 0; f < kFramesPerBuffer; ++f) {
        auto value = static_cast<std::uint16_t>(
            static_cast<std::int16_t>(std::lround(amplitude_ * 32767 * std::sin(phase_))));
        if (swap) value = static_cast<std::uint16_t>((value << 8) | (value >> 8));
        for (std::size_t c = 0; c < channels; ++c)
            std::memcpy(&samples[f * channels + c], &value, sizeof value);
        // The phase carries over to the next buffer, so the tone has no jump there; wrapping keeps
        // it small and sin() precise.
        phase_ = std::fmod(phase_ + step_, 2 * std::numbers::pi);
    }
    return true;
}

}  // namespace ky::demo
