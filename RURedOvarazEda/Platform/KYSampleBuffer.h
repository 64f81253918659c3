#pragma once
// The sample buffers that the screen-recording service hands the broadcaster, as plain views that the
// embedding app fills (CMSampleBuffer, CVPixelBuffer, AudioStreamBasicDescription). The views borrow
// the app's memory for the length of one call.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include "RURedOvarazEda/Core/KYValue.h"

namespace ky {

/// A bi-planar 4:2:0 8-bit frame (NV12): luma plane, then interleaved Cb Cr at half resolution.
struct PixelBuffer {
    const std::uint8_t* lumaPlane = nullptr;
    std::size_t lumaStride = 0;  // bytes per row, at least width
    const std::uint8_t* chromaPlane = nullptr;
    std::size_t chromaStride = 0;  // bytes per row, at least 2 * ((width + 1) / 2)
    int width = 0;
    int height = 0;
    /// Optional: called around the reading of the planes (CVPixelBufferLock/UnlockBaseAddress).
    std::function<void()> lockBaseAddress;
    std::function<void()> unlockBaseAddress;
};

/// The four fields of AudioStreamBasicDescription the audio intake reads.
struct AudioStreamDescription {
    double mSampleRate = 0;
    std::uint32_t mFormatFlags = 0;
    std::uint32_t mChannelsPerFrame = 0;
    std::uint32_t mBitsPerChannel = 0;
};

inline constexpr std::uint32_t kAudioFormatFlagIsFloat = 1u << 0;
inline constexpr std::uint32_t kAudioFormatFlagIsBigEndian = 1u << 1;
inline constexpr std::uint32_t kAudioFormatFlagIsNonInterleaved = 1u << 5;

/// Audio bytes with their stream description.
struct AudioBuffer {
    const std::uint8_t* bytes = nullptr;
    std::size_t length = 0;
    std::optional<AudioStreamDescription> description;  // empty: a buffer without a description
};

/// RPSampleBufferType: 1 video, 2 application audio, 3 microphone audio.
enum : std::int64_t {
    RPSampleBufferTypeVideo = 1,
    RPSampleBufferTypeAudioApp = 2,
    RPSampleBufferTypeAudioMic = 3
};

/// One sample buffer: a video frame with its optional orientation attachment, or audio.
struct SampleBuffer {
    std::optional<PixelBuffer> imageBuffer;  // CMSampleBufferGetImageBuffer
    std::optional<Value> orientation;        // the RPVideoSampleOrientationKey attachment
    std::optional<AudioBuffer> audio;        // CMSampleBufferGetDataBuffer with its description
};

}  // namespace ky
