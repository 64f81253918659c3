#pragma once
// A WAV file read back whole with libsndfile, for the tests that check what ky-host wrote. Header only:
// only the programs that link libsndfile include it.

#include <sndfile.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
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

/// What a WAV file's RIFF header and chunks say about its size, to hold against the file's own.
struct WavLayout {
    std::uint64_t fileSize = 0;
    std::uint64_t riffSize = 0;    // the RIFF chunk's size: the file's bytes after its first 8
    std::uint64_t blockAlign = 0;  // bytes of one frame, from the "fmt " chunk
    std::uint64_t dataOffset = 0;  // where the "data" chunk's bytes begin; 0 without one
    std::uint64_t dataSize = 0;    // what the "data" chunk says it holds
};

inline WavLayout readWavLayout(const std::filesystem::path& path) {
    WavLayout layout;
    std::ifstream in(path, std::ios::binary);
    const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)),
                                           std::istreambuf_iterator<char>());
    layout.fileSize = bytes.size();
    auto le = [&](std::size_t at, int size) {
        std::uint64_t value = 0;
        for (int i = size - 1; i >= 0; --i) value = value << 8 | bytes[at + static_cast<std::size_t>(i)];
        return value;
    };
    if (bytes.size() < 12 || std::string(bytes.begin(), bytes.begin() + 4) != "RIFF") return layout;
    layout.riffSize = le(4, 4);
    for (std::size_t at = 12; at + 8 <= bytes.size();) {
        const std::string id(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                             bytes.begin() + static_cast<std::ptrdiff_t>(at + 4));
        const std::uint64_t size = le(at + 4, 4);
        if (id == "fmt " && at + 22 <= bytes.size()) layout.blockAlign = le(at + 20, 2);
        if (id == "data") {
            layout.dataOffset = at + 8;
            layout.dataSize = size;
            break;
        }
        at += 8 + size + (size & 1);  // chunks are padded to even sizes
    }
    return layout;
}

}  // namespace ky::test
