#include "RURedOvarazEda/Broadcast/KYScreen/KYSrceenVideoReceiver.h"

#include <libyuv/convert.h>
#include <libyuv/planar_functions.h>
#include <libyuv/scale.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "RURedOvarazEda/Broadcast/KYScreen/KYI420OutputSize.h"
#include "RURedOvarazEda/Broadcast/KYScreen/KYI420PlaneLayout.h"
#include "RURedOvarazEda/Core/KYBlockPool.h"
#include "RURedOvarazEda/Link/KYScreenShareKeys.h"
#include "RURedOvarazEda/Platform/KYPlatform.h"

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

// The chroma planes of a scaled frame, split apart, in one block kept from frame to frame. A block taken
// fresh each frame comes as fresh pages whenever the allocator has given the last one back (glibc trims
// its heap top once more than twice its mmap threshold lies free there). One block serves the process,
// grown to the largest frame seen; a conversion that finds it taken (another thread converting) uses a
// block of its own.
class ChromaScratch {
public:
    static ChromaScratch& shared() {
        static ChromaScratch* scratch = new ChromaScratch;  // never destroyed: any thread may convert
        return *scratch;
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

// The output blocks, handed over with each frame and back here once its last owner (the socket's write
// queue, once sent) lets go: a steady stream of frames reuses them instead of faulting in fresh pages.
// A few cover the frames in flight; a new size drops the others. Never destroyed, as any thread may
// convert; a block that comes back to a pool that is full is freed.
ky::BlockPool& outputBlocks() {
    static ky::BlockPool* pool = new ky::BlockPool(3);
    return *pool;
}

// The frame as I420 of `out` (both sides positive), or empty bytes when memory ran out.
//
// Unscaled, one NV12ToI420 writes the output: libyuv's chroma of ((W + 1) / 2) x ((H + 1) / 2) samples
// at that stride converts an odd source within bounds, and for an even one is the packed layout. Scaled,
// the result is that of NV12ToI420 then I420Scale (one ScalePlane per plane) with one pass fewer: the
// luma plane is scaled straight from the source, and only the chroma plane is split, into the scratch
// block, before its two planes are scaled. A refused NV12ToI420 leaves zeros, as filling first would.
ky::Data convert(const ky::PixelBuffer& src, ky::I420Size out) {
    const int W = src.width;
    const int H = src.height;
    const int lumaStride = static_cast<int>(src.lumaStride);
    const int chromaStride = static_cast<int>(src.chromaStride);
    const bool scaling = out.width != W || out.height != H;
    const auto o = ky::I420PlaneLayout::of(out.width, out.height);
    std::uint8_t* frame = nullptr;
    ky::Data data = outputBlocks().take(o.size, &frame);
    if (!frame) return {};
    std::uint8_t* const y = frame;
    std::uint8_t* const u = frame + o.uOffset;
    std::uint8_t* const v = frame + o.vOffset;
    if (!scaling) {
        if (libyuv::NV12ToI420(src.lumaPlane, lumaStride, src.chromaPlane, chromaStride, y, o.yStride, u,
                               o.uvStride, v, o.uvStride, W, H) != 0)
            std::memset(frame, 0, o.size);
        return data;
    }

    const auto in = ky::I420PlaneLayout::of(W, H);
    const std::size_t chromaPlane = in.vOffset - in.uOffset;
    ChromaScratch& shared = ChromaScratch::shared();
    std::uint8_t* const reused = shared.acquire(2 * chromaPlane);
    auto* const scratch = reused ? reused : static_cast<std::uint8_t*>(std::malloc(2 * chromaPlane));
    if (!scratch) return {};
    const int cw = in.uvStride;
    const int ch = (H + 1) / 2;
    libyuv::ScalePlane(src.lumaPlane, lumaStride, W, H, y, o.yStride, out.width, out.height,
                       libyuv::kFilterNone);
    libyuv::SplitUVPlane(src.chromaPlane, chromaStride, scratch, cw, scratch + chromaPlane, cw, cw, ch);
    libyuv::ScalePlane(scratch, cw, cw, ch, u, o.uvStride, o.uvStride, out.height / 2, libyuv::kFilterNone);
    libyuv::ScalePlane(scratch + chromaPlane, cw, cw, ch, v, o.uvStride, o.uvStride, out.height / 2,
                       libyuv::kFilterNone);
    if (reused)
        shared.release();
    else
        std::free(scratch);
    return data;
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
