/*
 * Turns five kinds of screen into one NV12 frame in luma_ and chroma_, with sample_ pointing
 * straight into those two vectors. A constructor that fails leaves its reason in error_, and ok()
 * must hold before frames are asked for. From then on advance, or awaitFrame for PipeWire, refills
 * the vectors in place, and describePixels renews the pointers and size in sample_ when the frame
 * may have changed shape.
 */
#include "VideoSource.h"

#include <libyuv.h>

namespace ky::demo {

namespace {
// What a display is captured at unless --source-fps says otherwise: what screen sharing sends.
}  // namespace

VideoSource::VideoSource(FrameSize size) : size_(size) {
    if (size.width < FramePattern::kMinWidth || size.height < FramePattern::kMinHeight) {
        error_ = "the pattern needs at least " + std::to_string(FramePattern::kMinWidth) + "x" +
                 std::to_string(FramePattern::kMinHeight);
        return;
    }
    // The planes must have their final size before the pattern is built, since it keeps raw
    // pointers into them; nothing resizes them later for this source.
    setUpFrame();
    pattern_.emplace(luma_.data(), static_cast<std::size_t>(size_.width), chroma_.data(),
                     static_cast<std::size_t>((size_.width + 1) / 2) * 2, size_.width, size_.height);
}

VideoSource::VideoSource(const std::string& y4mPath) : file_(std::in_place, y4mPath) {
    if (!file_->ok()) {
        error_ = y4mPath + ": " + file_->error();
        return;
    }
    size_ = {file_->width(), file_->height()};
    fileChroma_.resize(2 * file_->chromaPlaneSize());
    setUpFrame();
}

VideoSource::VideoSource(X11Display display) : display_(std::make_unique<X11Capture>(display.name)) {
    if (!display_->ok()) {
        error_ = display_->error();
        return;
    }
    size_ = display_->size();
    setUpFrame();
}

VideoSource::VideoSource(ScreenCast cast) {
    // No frame is set up here: size_ and the planes are first filled by awaitFrame, so sample_ has
    // no picture until it has returned true.
    pipeWire_ = PipeWireSource::openPortal(cast.tokens, error_);
}

VideoSource::VideoSource(PipeWireNode node) {
    pipeWire_ = PipeWireSource::openNode(node.node, error_);
}

bool VideoSource::awaitFrame(double timeoutSeconds) {
    if (!ok() || !pipeWire_) return false;
    switch (pipeWire_->next(luma_, chroma_, size_, timeoutSeconds)) {
        case PipeWireSource::Next::Frame:
            describePixels();  // perhaps of another size
            return true;
        case PipeWireSource::Next::Repeat:
            return true;
        case PipeWireSource::Next::Nothing:
            return false;
        case PipeWireSource::Next::Ended:
            error_ = pipeWire_->endReason();
            return false;
    }
    return false;
}

void VideoSource::setUpFrame() {
    // Chroma is halved rounding up, so an odd edge keeps its colour: 5 x 5 pixels give a stride of
    // 6 bytes and 3 rows.
    const std::size_t chromaStride = static_cast<std::size_t>((size_.width + 1) / 2) * 2;
    luma_.resize(static_cast<std::size_t>(size_.width) * static_cast<std::size_t>(size_.height));
    chroma_.resize(chromaStride * static_cast<std::size_t>((size_.height + 1) / 2));
    describePixels();
}

// Must run again whenever the vectors may have been reallocated, or sample_ would keep stale
// pointers. The lock callback captures this, so the object has to stay where it is while its
// sample is in use.
void VideoSource::describePixels() {
    const std::size_t chromaStride = static_cast<std::size_t>((size_.width + 1) / 2) * 2;
    PixelBuffer pixels;
    pixels.lumaPlane = luma_.data();
    pixels.lumaStride = static_cast<std::size_t>(size_.width);
    pixels.chromaPlane = chroma_.data();
    pixels.chromaStride = chromaStride;
    pixels.width = size_.width;
    pixels.height = size_.height;
    // The lock comes only for a frame that passed both gates, just before its planes are read.
    pixels.lockBaseAddress = [this] {
        const std::uint64_t index = framesLocked_++;
        // The mask wraps the index to 24 bits: 16777215 is followed by 0.
        if (pattern_) pattern_->paintIndex(static_cast<std::uint32_t>(index & FramePattern::kIndexMask));
    };
    sample_.imageBuffer = std::move(pixels);
    sample_.orientation = Value(orientation_);
}

void VideoSource::setOrientation(int orientation) {
    orientation_ = orientation;
    // Set at once as well as stored, because describePixels may not run again for this source.
    sample_.orientation = Value(orientation_);
}

double VideoSource::framesPerSecond(double fallback) const {
    if (display_) return kDisplayFramesPerSecond;
    return file_ ? file_->framesPerSecond(fallback) : fallback;
}

bool VideoSource::advance(std::uint64_t frameNumber) {
    if (!ok()) return false;
    if (pattern_) {
        pattern_->moveTo(frameNumber);
        return true;
    }
    if (display_) {
        if (!display_->capture(luma_, chroma_)) {
            error_ = display_->error();
            return false;
        }
        // At an unchanged size the sample's description still fits and is kept.
        if (display_->size() != size_) {
            size_ = display_->size();
            describePixels();
        }
        return true;
    }
    // Read straight into the luma plane; only the chroma goes through the file-order buffer.
    const std::size_t plane = file_->chromaPlaneSize();
    // At the end of the file the first try fails, the file is rewound and the second try reads its
    // first frame. A second failure with the file still ok means there is nothing to loop over.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (file_->readFrame(luma_, fileChroma_)) {
            const int cw = (size_.width + 1) / 2, ch = (size_.height + 1) / 2;
            libyuv::MergeUVPlane(fileChroma_.data(), cw, fileChroma_.data() + plane, cw, chroma_.data(),
                                 2 * cw, cw, ch);
            return true;
        }
        if (!file_->ok() || !file_->rewind()) break;  // damaged: stop; at the end: loop once
    }
    error_ = file_->ok() ? "the video file holds no frame" : file_->error();
    return false;
}

}  // namespace ky::demo
