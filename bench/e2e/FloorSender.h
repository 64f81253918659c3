#pragma once
// The floor's sender: the bare libyuv calls into buffers allocated once, a header line as long as the
// library's, one writev on the plain socket.

#include <cstdint>
#include <string>
#include <vector>

#include "RURedOvarazEda/Platform/KYSampleBuffer.h"
#include "e2e/Case.h"

namespace ky::e2e {

// The floor's two ways of converting a frame: the two libyuv calls NV12ToI420 and I420Scale, or the
// fewer-pass calls the library makes for a scaled frame (the luma plane scaled straight from the source,
// the chroma plane split, then its two planes scaled), which give the same bytes.
enum class Conversion { TwoCalls, FewerPasses };

class FloorSender {
public:
    FloorSender(const Case& c, std::size_t headerSize);
    std::size_t payloadSize() const { return scaled_.size(); }

    /// Converts `p` and sends it on `fd`; returns the thread CPU time of the libyuv calls.
    std::int64_t send(int fd, const ky::PixelBuffer& p, Conversion conversion);

private:
    Case c_;
    std::vector<std::uint8_t> frame_, scaled_;
    std::string header_;
    std::size_t stamp_ = 0;  // where the timestamp goes in header_
};

}  // namespace ky::e2e
