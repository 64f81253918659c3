#pragma once
// What the broadcaster does with a frame that passed its memory guard and limiter: the guard's reading,
// then the broadcaster's own sendVideoFrame on the connection it made, at the case's target size.

#include <cstddef>
#include <memory>
#include <optional>

#include "RURedOvarazEda/Broadcast/KYScreenShareBroadcaster.h"
#include "RURedOvarazEda/Core/KYValue.h"
#include "RURedOvarazEda/Platform/KYSampleBuffer.h"
#include "e2e/Case.h"

namespace ky::e2e {

/// The length of the header line `broadcaster` sends for `header` on its connection, its token added: what
/// the floors' lines are made as long as.
std::size_t headerLineSize(const KYScreenShareBroadcaster& broadcaster, ky::Value header);

class LibrarySender {
public:
    LibrarySender(std::shared_ptr<KYScreenShareBroadcaster> broadcaster, const Case& c);
    /// The header line's length the library sends for `p`, for the floor to send as many bytes.
    std::size_t headerSize(const ky::PixelBuffer& p) const;
    void send(const ky::PixelBuffer& p);

private:
    inline static const std::optional<ky::Value> kOrientation{ky::Value(1)};
    std::shared_ptr<KYScreenShareBroadcaster> broadcaster_;
};

}  // namespace ky::e2e
