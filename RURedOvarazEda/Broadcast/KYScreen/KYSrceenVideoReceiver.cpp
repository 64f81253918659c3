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
#include "RURedOvarazEda/Broadcast/KYScreen/KYPointSampler.h"
#include "RURedOvarazEda/Core/KYBlockPool.h"
#include "RURedOvarazEda/Link/KYI420PlaneLayout.h"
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

// Scratch bytes for scaling chroma, in one block kept from frame to frame. A block taken fresh each
// frame comes as fresh pages whenever the allocator has given the last one back (glibc trims its heap
// top once more than twice its mmap threshold lies free there). One block serves the process, grown to
// the largest need seen; a conversion that finds it taken (another thread converting) uses a block of
// its own.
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
    /// Frees the block, unless a conversion holds it.
    void letGo() {
        if (!mutex_.try_lock()) return;
        std::free(bytes_);
        bytes_ = nullptr;
        size_ = 0;
        mutex_.unlock();
    }

private:
    std::mutex mutex_;
    std::uint8_t* bytes_ = nullptr;
    std::size_t size_ = 0;
};

// The shared scratch block, or one of this conversion's own while another holds it.
class ScratchBlock {
public:
    explicit ScratchBlock(std::size_t size)
        : reused_(ChromaScratch::shared().acquire(size)),
          bytes_(reused_ ? reused_ : static_cast<std::uint8_t*>(std::malloc(size))) {}
    ~ScratchBlock() {
        if (reused_)
            ChromaScratch::shared().release();
        else
            std::free(bytes_);
    }
    ScratchBlock(const ScratchBlock&) = delete;
    ScratchBlock& operator=(const ScratchBlock&) = delete;
    std::uint8_t* bytes() const { return bytes_; }

private:
    std::uint8_t* const reused_;
    std::uint8_t* const bytes_;
};

// One plane of point sampling, source side S to output side D, in whole pixels.
struct PlaneScale {
    int sourceWidth, sourceHeight, width, height;

    /// Whether libyuv scales this plane with its general point sampler, which gives output row j from
    /// source row (dy / 2 + j * dy) >> 16, dy = (S << 16) / D, and takes the same columns in every row:
    /// then the plane is sampled here a row at a time with the same bytes. A kept width (rows chosen by
    /// another rule) and the exact ratios of both sides it has its own faster paths for stay libyuv's.
    bool samplesRowByRow() const {
        if (width == sourceWidth) return false;
        auto both = [&](int outputs, int sources) {
            return outputs * width == sources * sourceWidth && outputs * height == sources * sourceHeight;
        };
        return !both(4, 3) && !both(2, 1) && !both(8, 3) && !both(4, 1);
    }
};

// Output rows in order, each with its source row. Screen frames arrive cold from the capture, and the
// sampling reads one source row in two or three, which the hardware prefetcher does not run ahead of, so
// each row would wait on memory; asking for the rows a few output rows ahead overlaps those waits with
// the sampling.
class SourceRows {
public:
    SourceRows(const std::uint8_t* plane, int stride, int rowBytes, int sourceHeight, int height)
        : plane_(plane),
          stride_(stride),
          rowBytes_(rowBytes),
          height_(height),
          step_(static_cast<int>((static_cast<std::int64_t>(sourceHeight) << 16) / height)),
          position_(step_ / 2) {
        for (int j = 0; j < kAhead && j < height_; ++j) prefetch(j);
    }
    /// Source row of output row `j` (rows taken in order, from 0), asking for row j + kAhead's.
    const std::uint8_t* row(int j) {
        if (j + kAhead < height_) prefetch(j + kAhead);
        const std::uint8_t* const r = at(position_);
        position_ += step_;
        return r;
    }

private:
    static constexpr int kAhead = 6;
    static constexpr int kCacheLine = 64;
    const std::uint8_t* at(std::int64_t position) const {
        return plane_ + static_cast<std::ptrdiff_t>(position >> 16) * stride_;
    }
    // Inlined: GCC takes a function of prefetches alone for one without effect and drops its calls.
    [[gnu::always_inline]] void prefetch(int j) const {
        const std::uint8_t* const r = at(step_ / 2 + static_cast<std::int64_t>(j) * step_);
        for (int b = 0; b < rowBytes_; b += kCacheLine) __builtin_prefetch(r + b);
        __builtin_prefetch(r + rowBytes_ - 1);
    }

    const std::uint8_t* const plane_;
    const int stride_, rowBytes_, height_, step_;
    std::int64_t position_;
};

// The output blocks, handed over with each frame and back here once its last owner (the socket's write
// queue, once sent) lets go: a steady stream of frames reuses them instead of faulting in fresh pages.
// A few cover the frames in flight; a new size drops the others. Never destroyed, as any thread may
// convert; a block that comes back to a pool that is full is freed.
ky::BlockPool& outputBlocks() {
    static ky::BlockPool* pool = new ky::BlockPool(3);
    return *pool;
}

// The luma plane scaled straight from the source, as NV12ToI420's copy of it would be scaled.
void scaleLuma(const ky::PixelBuffer& src, const PlaneScale& s, std::uint8_t* y) {
    const int stride = static_cast<int>(src.lumaStride);
    if (!s.samplesRowByRow()) {
        libyuv::ScalePlane(src.lumaPlane, stride, s.sourceWidth, s.sourceHeight, y, s.width, s.width,
                           s.height, libyuv::kFilterNone);
        return;
    }
    const ky::PointSampler sampler(s.sourceWidth, s.width, 1);
    SourceRows rows(src.lumaPlane, stride, s.sourceWidth, s.sourceHeight, s.height);
    for (int j = 0; j < s.height; ++j) sampler.sampleLuma(rows.row(j), y + std::ptrdiff_t{j} * s.width);
}

// The chroma planes, as NV12ToI420's split of them scaled one by one. Row by row, each sampled row's
// pairs are sampled and split at once: only the rows sampled are read, and nothing is kept between.
// Otherwise the whole plane is split into the scratch and each half scaled. False when memory ran out.
bool scaleChroma(const ky::PixelBuffer& src, const PlaneScale& s, std::uint8_t* u, std::uint8_t* v) {
    const int stride = static_cast<int>(src.chromaStride);
    const int cw = s.sourceWidth;
    const int ch = s.sourceHeight;
    if (s.samplesRowByRow()) {
        const ky::PointSampler sampler(cw, s.width, 2);
        SourceRows rows(src.chromaPlane, stride, 2 * cw, ch, s.height);
        for (int j = 0; j < s.height; ++j) {
            const std::ptrdiff_t at = std::ptrdiff_t{j} * s.width;
            sampler.sampleChroma(rows.row(j), u + at, v + at);
        }
        return true;
    }
    const std::size_t plane = static_cast<std::size_t>(cw) * ch;
    const ScratchBlock split(2 * plane);
    if (!split.bytes()) return false;
    std::uint8_t* const su = split.bytes();
    std::uint8_t* const sv = su + plane;
    libyuv::SplitUVPlane(src.chromaPlane, stride, su, cw, sv, cw, cw, ch);
    libyuv::ScalePlane(su, cw, cw, ch, u, s.width, s.width, s.height, libyuv::kFilterNone);
    libyuv::ScalePlane(sv, cw, cw, ch, v, s.width, s.width, s.height, libyuv::kFilterNone);
    return true;
}

// The frame as I420 of `out` (both sides positive) into `frame`, its packed layout's bytes; false when
// memory ran out.
//
// Unscaled, one NV12ToI420 writes the output: libyuv's chroma of ((W + 1) / 2) x ((H + 1) / 2) samples
// at that stride converts an odd source within bounds, and for an even one is the packed layout. Scaled,
// the result is that of NV12ToI420 then I420Scale (one ScalePlane per plane) without the intermediate
// frame: luma is scaled straight from the source and chroma from its interleaved plane.
// A refused NV12ToI420 leaves zeros, as filling first would.
bool convertInto(const ky::PixelBuffer& src, ky::I420Size out, std::uint8_t* frame) {
    const int W = src.width;
    const int H = src.height;
    const auto o = ky::I420PlaneLayout::of(out.width, out.height);
    std::uint8_t* const y = frame;
    std::uint8_t* const u = frame + o.uOffset;
    std::uint8_t* const v = frame + o.vOffset;
    if (out.width == W && out.height == H) {
        if (libyuv::NV12ToI420(src.lumaPlane, static_cast<int>(src.lumaStride), src.chromaPlane,
                               static_cast<int>(src.chromaStride), y, o.yStride, u, o.uvStride, v, o.uvStride,
                               W, H) != 0)
            std::memset(frame, 0, o.size);
        return true;
    }
    scaleLuma(src, {W, H, out.width, out.height}, y);
    return scaleChroma(src, {(W + 1) / 2, (H + 1) / 2, o.uvStride, out.height / 2}, u, v);
}

}  // namespace

ky::Value KYSrceenVideoReceiver::writeI420VideoFrameFromPixelBuffer(
    const ky::PixelBuffer& pixelBuffer, ky::Size targetSize, const std::optional<ky::Value>& orientation,
    const Destination& destination, ky::MediaClock& clock) {
    ky::I420Size out;
    {
        BaseAddressLock lock(pixelBuffer);
        if (planesCoverRows(pixelBuffer)) {
            out = ky::I420OutputSize(pixelBuffer.width, pixelBuffer.height, targetSize);
            // A side truncated to 0 keeps its info and gets no bytes; no block, or a failed conversion,
            // resets both.
            if (out.width > 0 && out.height > 0) {
                std::uint8_t* const frame =
                    destination(out.width, out.height, ky::I420PlaneLayout::of(out.width, out.height).size);
                if (!frame || !convertInto(pixelBuffer, out, frame)) out = {};
            }
        }
    }
    ky::Value info;
    info.set(KYScreenShareVideoFrameWidthKey, out.width);
    info.set(KYScreenShareVideoFrameHeightKey, out.height);
    info.set(KYScreenShareVideoFrameTimestampKey, clock.now() * 1000.0);
    if (orientation) info.set(KYScreenShareVideoFrameOrientationKey, *orientation);
    return info;
}

ky::Value KYSrceenVideoReceiver::createI420VideoFrameFromPixelBuffer(
    const ky::PixelBuffer& pixelBuffer, ky::Size targetSize, const std::optional<ky::Value>& orientation,
    ky::Data* data, ky::MediaClock& clock) {
    ky::Data bytes;
    ky::Value info = writeI420VideoFrameFromPixelBuffer(
        pixelBuffer, targetSize, orientation,
        [&bytes](int, int, std::size_t size) {
            std::uint8_t* frame = nullptr;
            bytes = outputBlocks().take(size, &frame);
            return frame;
        },
        clock);
    if (info[KYScreenShareVideoFrameWidthKey].integerValue() == 0) bytes = {};
    if (data) *data = std::move(bytes);
    return info;
}

void KYSrceenVideoReceiver::releaseKeptBlocks() {
    outputBlocks().letGo();
    ChromaScratch::shared().letGo();
    ky::PointSampler::releaseKeptTables();
}

void KYSrceenVideoReceiver::pushVideoCMSampleBuffer(const ky::SampleBuffer&) {}
