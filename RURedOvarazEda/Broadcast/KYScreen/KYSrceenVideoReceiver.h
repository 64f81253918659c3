#pragma once
// KYSrceenVideoReceiver: a screen frame (NV12) to packed I420 at the target size. No state but what the
// process keeps for reuse: one scratch block for scaling, taken under a lock, a few output blocks that
// come back when a frame's last owner lets go, and the point sampler's column tables of the last widths.
// Any thread, also concurrently with itself.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include "RURedOvarazEda/Core/KYData.h"
#include "RURedOvarazEda/Core/KYSize.h"
#include "RURedOvarazEda/Core/KYValue.h"
#include "RURedOvarazEda/KYExport.h"
#include "RURedOvarazEda/Platform/KYPlatform.h"
#include "RURedOvarazEda/Platform/KYSampleBuffer.h"

class KY_EXPORT KYSrceenVideoReceiver {
public:
    /// Converts `pixelBuffer` (borrowed, locked for the call) to I420 at the size worked out from
    /// `targetSize` (a side of 0 or less counts as not given). `*data` receives the packed Y, U, V bytes,
    /// width * height * 3 / 2 of them; the result is the video frame info: "width", "height",
    /// "timestamp" (`clock` in ms, read after the conversion) and, when given, "orientation".
    /// A frame that cannot be converted (a plane missing, a side outside 1...32768, a stride short of a
    /// row) gives 0 x 0 and empty bytes; a side that truncates to 0 gives empty bytes too.
    static ky::Value createI420VideoFrameFromPixelBuffer(
        const ky::PixelBuffer& pixelBuffer, ky::Size targetSize, const std::optional<ky::Value>& orientation,
        ky::Data* data, ky::MediaClock& clock = ky::Platform::current().clock());

    /// Where a frame's packed bytes go: a block of `bytes` bytes for a frame of `width` x `height`, or null
    /// for none.
    using Destination = std::function<std::uint8_t*(int width, int height, std::size_t bytes)>;
    /// As createI420VideoFrameFromPixelBuffer, but the bytes are written into the block `destination`
    /// gives, asked for once, under the buffer's lock, and only for a frame that has bytes: a shared slot,
    /// say, which then needs no copy. The info's sides are 0 x 0 when it gave none or the conversion
    /// failed (the block then holds no frame); its timestamp is read once the bytes are written.
    static ky::Value writeI420VideoFrameFromPixelBuffer(
        const ky::PixelBuffer& pixelBuffer, ky::Size targetSize, const std::optional<ky::Value>& orientation,
        const Destination& destination, ky::MediaClock& clock = ky::Platform::current().clock());

    /// Frees what the process keeps for reuse from frame to frame (the scratch block, the output blocks,
    /// and those still out as they come back, the column tables); the next frame takes fresh ones. For a
    /// stream's end.
    static void releaseKeptBlocks();

    /// Does nothing; nothing in the library calls it.
    void pushVideoCMSampleBuffer(const ky::SampleBuffer& sampleBuffer);
};
