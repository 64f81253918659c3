#include "Broadcast/KYScreen/KYSrceenVideoReceiver.h"

#include <libyuv/convert.h>
#include <libyuv/scale.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "Broadcast/KYScreen/KYI420OutputSize.h"
#include "Broadcast/KYScreen/KYI420PlaneLayout.h"
#include "Link/KYScreenShareKeys.h"
#include "Platform/KYPlatform.h"

namespace {

// Holds the pixel buffer's base address lock for one scope.
class BaseAddressLock {
public:
    explicit BaseAddressLock(const ky::PixelBuffer& buffer) : buffer_(buffer) {
        if (buffer_.lockBaseAddress) buffer_.lockBaseAddress();
    }
    ~BaseAddressLock() {
        if (buffer_.unlockBaseAddress) buffer_.unlockBaseAddress();
    }
    BaseAddressLock(const BaseAddressLock&) = delete;
    BaseAddressLock& operator=(const BaseAddressLock&) = delete;

private:
    const ky::PixelBuffer& buffer_;
};

// Both planes present, with strides that cover a row and fit libyuv's int. The sides are checked by the
// output size, which is 0 x 0 for a side outside 1...kI420MaxSide.
bool planesCoverRows(const ky::PixelBuffer& b) {
    if (!b.lumaPlane || !b.chromaPlane || b.width < 1) return false;
    const auto width = static_cast<std::size_t>(b.width);
    return b.lumaStride >= width && b.chromaStride >= 2 * ((width + 1) / 2) && b.lumaStride <= INT_MAX &&
           b.chromaStride <= INT_MAX;
}

// The intermediate planes of a scaled frame, one block kept from frame to frame. A block taken fresh
// each frame comes as fresh pages whenever the allocator has given the last one back (glibc trims its
// heap top once more than twice its mmap threshold lies free there): up to 1,100 page faults for a
// 1170 x 2532 frame, a third of the conversion's cost. One block serves the process, grown to the largest
// frame seen; a conversion that finds it taken (another thread converting) uses a block of its own.
class IntermediateBlock {
public:
    static IntermediateBlock& shared() {
        static IntermediateBlock* block = new IntermediateBlock;  // never destroyed: any thread may convert
        return *block;
    }
    /// At least `size` bytes, held until release(); null when another conversion holds the block or
    /// memory ran out.
    std::uint8_t* acquire(std::size_t size) {
        if (!mutex_.try_lock()) return nullptr;
        if (size_ < size) {
            std::free(bytes_);
            bytes_ = static_cast<std::uint8_t*>(std::malloc(size));
            size_ = bytes_ ? size : 0;
        }
        if (!bytes_) mutex_.unlock();
        return bytes_;
    }
    void release() { mutex_.unlock(); }

private:
    std::mutex mutex_;
    std::uint8_t* bytes_ = nullptr;
    std::size_t size_ = 0;
};

// The frame as I420 of `out` (both sides positive), or empty bytes when memory ran out.
//
// The intermediate planes take libyuv's chroma of ((W + 1) / 2) x ((H + 1) / 2) samples at that stride,
// so an odd source converts within bounds; for an even one this is already the packed output layout.
// Each libyuv call writes every byte of its destination, so a buffer is zero-filled only when its call
// was refused, which leaves the same bytes as filling first and saves a pass over the frame.
//
// The output block comes from malloc each frame: it is handed over with the frame and freed by its last
// owner, once the frame has been sent.
ky::Data convert(const ky::PixelBuffer& src, ky::I420Size out) {
    const int W = src.width;
    const int H = src.height;
    const auto in = ky::I420PlaneLayout::of(W, H);
    const bool scaling = out.width != W || out.height != H;
    IntermediateBlock& shared = IntermediateBlock::shared();
    std::uint8_t* reused = scaling ? shared.acquire(in.size) : nullptr;
    auto* frame = reused ? reused : static_cast<std::uint8_t*>(std::malloc(in.size));
    if (!frame) return {};
    if (libyuv::NV12ToI420(src.lumaPlane, static_cast<int>(src.lumaStride), src.chromaPlane,
                           static_cast<int>(src.chromaStride), frame, in.yStride, frame + in.uOffset,
                           in.uvStride, frame + in.vOffset, in.uvStride, W, H) != 0) {
        std::memset(frame, 0, in.size);
    }
    // Unscaled, the intermediate planes are the output: an even source has exactly the packed layout.
    if (!scaling) return ky::Data::takeMalloc(frame, in.size);

    const auto o = ky::I420PlaneLayout::of(out.width, out.height);
    auto* scaled = static_cast<std::uint8_t*>(std::malloc(o.size));
    if (scaled &&
        libyuv::I420Scale(frame, in.yStride, frame + in.uOffset, in.uvStride, frame + in.vOffset, in.uvStride,
                          W, H, scaled, o.yStride, scaled + o.uOffset, o.uvStride, scaled + o.vOffset,
                          o.uvStride, out.width, out.height, libyuv::kFilterNone) != 0) {
        std::memset(scaled, 0, o.size);
    }
    if (reused)
        shared.release();
    else
        std::free(frame);
    return scaled ? ky::Data::takeMalloc(scaled, o.size) : ky::Data();
}

}  // namespace

ky::Value KYSrceenVideoReceiver::createI420VideoFrameFromPixelBuffer(
    const ky::PixelBuffer& pixelBuffer, ky::Size targetSize, const std::optional<ky::Value>& orientation,
    ky::Data* data) {
    ky::I420Size out;
    ky::Data bytes;
    {
        BaseAddressLock lock(pixelBuffer);
        if (planesCoverRows(pixelBuffer)) {
            out = ky::I420OutputSize(pixelBuffer.width, pixelBuffer.height, targetSize);
            // A side truncated to 0 keeps its info and gets no bytes; only a failed allocation resets both.
            if (out.width > 0 && out.height > 0) {
                bytes = convert(pixelBuffer, out);
                if (bytes.empty()) out = {};
            }
        }
    }
    if (data) *data = std::move(bytes);

    ky::Value info;
    info.set(KYScreenShareVideoFrameWidthKey, out.width);
    info.set(KYScreenShareVideoFrameHeightKey, out.height);
    info.set(KYScreenShareVideoFrameTimestampKey, ky::Platform::current().clock().now() * 1000.0);
    if (orientation) info.set(KYScreenShareVideoFrameOrientationKey, *orientation);
    return info;
}

void KYSrceenVideoReceiver::pushVideoCMSampleBuffer(const ky::SampleBuffer&) {}
