#pragma once
// KYScreenShareVideoFrame: one I420 picture as the host hands it to the app. A plain value object, made
// on the host's socket delegate queue; not for concurrent changes.

#include <cstdint>
#include <optional>

#include "RURedOvarazEda/Core/KYData.h"

class KYScreenShareVideoFrame {
public:
    std::int32_t width = 0;   // pixels
    std::int32_t height = 0;  // pixels
    /// When the broadcaster converted the frame: milliseconds of its media clock, fraction dropped.
    std::uint64_t timeStamp = 0;
    /// Degrees: 0, 90 or 270.
    std::uint64_t rotation = 0;
    /// Y, then U, then V, packed; none until set.
    std::optional<ky::Data> videoData;
};
