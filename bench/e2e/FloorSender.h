#pragma once
// The floor's sender: the bare libyuv calls into buffers allocated once, a header line as long as the
// library's, one writev on the plain socket.

#include <cstdint>

#include "RURedOvarazEda/Platform/KYSampleBuffer.h"
#include "e2e/BareConversion.h"
#include "e2e/Case.h"
#include "e2e/PlainHeader.h"

namespace ky::e2e {

class FloorSender {
public:
    FloorSender(const Case& c, std::size_t headerSize);
    std::size_t payloadSize() const { return conversion_.outputSize(); }

    /// Converts `p` and sends it on `fd`; returns the thread CPU time of the libyuv calls.
    std::int64_t send(int fd, const ky::PixelBuffer& p, Conversion conversion);

private:
    BareConversion conversion_;
    PlainHeader header_;
};

}  // namespace ky::e2e
