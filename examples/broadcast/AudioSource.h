#pragma once
// AudioSource: one audio stream of the broadcaster, in 1024-frame buffers as the recording service
// hands them over: a built-in sine tone in a fixed format, or a WAV file (looped) in its own format,
// 16-bit files as 16-bit little-endian samples and every other width as 32-bit float. The file is read
// one buffer at a time. One thread per object.

#include <sndfile.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "RURedOvarazEda/Platform/KYSampleBuffer.h"

namespace ky::demo {

class AudioSource {
public:
    static constexpr std::size_t kFramesPerBuffer = 1024;

    struct ToneFormat {
        double sampleRate;
        int channels;
        bool bigEndian;
    };
    /// A sine of `hertz` at `amplitude` (0..1) of full scale, 16-bit integer samples.
    AudioSource(double hertz, double amplitude, ToneFormat format);
    /// A WAV (or any file libsndfile reads) of one or two channels; check ok().
    explicit AudioSource(const std::string& path);
    AudioSource(const AudioSource&) = delete;
    AudioSource& operator=(const AudioSource&) = delete;

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    /// Seconds one buffer lasts.
    double bufferSeconds() const { return static_cast<double>(kFramesPerBuffer) / description_.mSampleRate; }

    /// Fills the next buffer; false when the file cannot be read any more.
    bool advance();
    /// The current buffer as an audio sample buffer; valid until the next advance.
    const SampleBuffer& sample() const { return sample_; }

private:
    struct FileCloser {
        void operator()(SNDFILE* f) const { sf_close(f); }
    };
    void setUp();
    bool readFile();

    AudioStreamDescription description_;
    std::string error_;
    std::vector<std::uint8_t> bytes_;
    SampleBuffer sample_;
    // Tone
    double phase_ = 0;
    double step_ = 0;
    double amplitude_ = 0;
    // File
    std::unique_ptr<SNDFILE, FileCloser> file_;
    bool fileIsFloat_ = false;
};

}  // namespace ky::demo
