#pragma once
// KYSrceenAudioReceiverDelegate: receives each mixed PCM block. Its operation is optional: an empty
// function means "not implemented". Called on the thread that pushed the application buffer, with the
// receiver's lock held.

#include <cstdint>
#include <functional>

struct KYSrceenAudioReceiverDelegate {
    /// Signed 16-bit stereo interleaved, left first, native byte order; `length` in bytes. The bytes are
    /// valid only during the call.
    std::function<void(const std::uint8_t* data, std::uint16_t length)> onReceiveAudioData;
};
