#pragma once
// A WAV file read back whole with libsndfile, for the tests that check what ky-host wrote. Header only:
// only the programs that link libsndfile include it.

#include <sndfile.h>

#include <filesystem>
#include <vector>

namespace ky::test {

struct WavFile {
    int rate = 0, channels = 0;  // 0 when the file could not be read
    std::vector<short> samples;  // interleaved
};

inline WavFile readWavFile(const std::filesystem::path& path) {
    WavFile wav;
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f) return wav;
    wav.rate = info.samplerate;
    wav.channels = info.channels;
    wav.samples.resize(static_cast<std::size_t>(info.frames * info.channels));
    wav.samples.resize(
        static_cast<std::size_t>(sf_readf_short(f, wav.samples.data(), info.frames) * info.channels));
    sf_close(f);
    return wav;
}

}  // namespace ky::test
