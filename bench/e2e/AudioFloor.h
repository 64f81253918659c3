#pragma once
// The audio floor: the least that the audio run's buffers take to move. The bare resampler (speexdsp at
// the library's quality, on the same 10 ms blocks) of each stream, one channel where a buffer's two are
// equal, the mix, and one writev of a header line and the mixed block on a plain loopback socket.

#include <speex/speex_resampler.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "e2e/PlainHeader.h"

namespace ky::e2e {

class AudioFloor {
public:
    /// Headers `headerSize` bytes long, as the library's.
    explicit AudioFloor(std::size_t headerSize);
    ~AudioFloor();
    AudioFloor(const AudioFloor&) = delete;
    AudioFloor& operator=(const AudioFloor&) = delete;

    /// Microphone audio, 16-bit native mono at 44100 Hz: resampled, it waits for the next application
    /// buffer.
    void pushMic(const std::int16_t* samples, std::size_t frames);
    /// Application audio, 16-bit big-endian stereo at 44100 Hz: resampled, mixed with the microphone
    /// audio waiting, sent on `fd`. The bytes sent.
    std::size_t pushApp(const std::uint8_t* bytes, std::size_t frames, int fd);

private:
    // One channel's 10 ms blocks: the source samples still short of a block wait for the next buffer.
    struct Channel {
        SpeexResamplerState* resampler = nullptr;
        std::vector<std::int16_t> pending;
        /// Resamples the whole blocks that `pending` holds, appending them to `out`.
        void resample(std::vector<std::int16_t>& out);
    };

    Channel mic_, appLeft_, appRight_;
    std::vector<std::int16_t> micWaiting_;  // resampled, mono
    std::vector<std::int16_t> left_, right_, mixed_;
    PlainHeader header_;
};

}  // namespace ky::e2e
