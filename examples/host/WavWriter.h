#pragma once
// WavWriter: a 16-bit PCM WAV file, written through libsndfile, that stays valid when a write fails (a
// full disk): the file is cut back to the whole frames in it and closed at once, so its header counts
// exactly those, and it takes no more. One thread.

#include <sndfile.h>
#include <sys/types.h>

#include <string>

namespace ky::demo {

class WavWriter {
public:
    /// Creates `path`; on failure ok() is false.
    WavWriter(const std::string& path, int sampleRate, int channels);
    ~WavWriter();
    WavWriter(const WavWriter&) = delete;
    WavWriter& operator=(const WavWriter&) = delete;

    bool ok() const { return file_ != nullptr && error_.empty(); }
    /// Why the file could not be made or written; empty while it could.
    const std::string& error() const { return error_; }

    /// Appends `frames` frames of interleaved samples; false when not all of them went in (the file is
    /// then closed).
    bool write(const short* samples, sf_count_t frames);
    /// Closes the file, its header written for what it holds; false when anything written was lost.
    /// Later writes fail.
    bool close();

private:
    /// Closes libsndfile's handle and the file, keeping the first error.
    void end();

    int fd_ = -1;
    SNDFILE* file_ = nullptr;
    std::string error_;
    off_t dataOffset_ = 0;  // where the first frame begins
    const off_t frameBytes_;
    sf_count_t frames_ = 0;  // whole frames written
};

}  // namespace ky::demo
