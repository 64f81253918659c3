/*
 * Validates each I420 frame message under one lock, appends its pixels to the current Y4M file and
 * follows the frame index embedded in the picture. onFrame() drives the work: a frame that passes
 * the size checks may open a file, is written, has its index checked, and then becomes the
 * candidate for the closing PNG. Write failures don't stop the recording; they set a sticky flag
 * that close() returns.
 */
#include "VideoRecorder.h"

#include <libyuv.h>
#include <png.h>

#include "RURedOvarazEda/Link/KYScreenShareKeys.h"
#include "common/FramePattern.h"
#include "common/JsonFile.h"

namespace ky::demo {

namespace {

// Needs even dimensions and a tightly packed buffer of w * h * 3 / 2 bytes, since the plane
// pointers are computed from the sizes alone; onFrame() lets only such frames through.
bool writePng(const std::string& path, const Data& i420, int width, int height) {
    const std::size_t w = static_cast<std::size_t>(width), h = static_cast<std::size_t>(height);
    std::vector<std::uint8_t> rgb(w * h * 3);
    const std::uint8_t* y = i420.bytes();
    const std::uint8_t* u = y + w * h;
    const std::uint8_t* v = u + (w / 2) * (h / 2);
    // libyuv's "RAW" is R, G, B in memory order, as PNG wants it.
    if (libyuv::I420ToRAW(y, width, u, width / 2, v, width / 2, rgb.data(), width * 3, width, height) != 0)
        return false;
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(width);
    image.height = static_cast<png_uint_32>(height);
    image.format = PNG_FORMAT_RGB;
    const bool ok = png_image_write_to_file(&image, path.c_str(), 0, rgb.data(), width * 3, nullptr) != 0;
    png_image_free(&image);
    return ok;
}

}  // namespace

VideoRecorder::VideoRecorder(std::string directory, int framesPerSecond)
    : directory_(std::move(directory)), framesPerSecond_(framesPerSecond) {}

// The name is listed even if opening fails, so a failed attempt also uses up one of the kMaxFiles
// places.
bool VideoRecorder::openFile(int width, int height) {
    if (writer_ && !writer_->close()) writeFailed_ = true;
    const std::string name =
        files_.empty() ? "video.y4m" : "video-" + std::to_string(files_.size() + 1) + ".y4m";
    writer_.emplace(directory_ + "/" + name, width, height, framesPerSecond_, 1);
    files_.push_back(name);
    return writer_->ok();
}

// Works modulo the index range, so a wrap to 0 counts as the next frame. After 10, index 13 is 2
// ahead of the expected 11 and adds 2 missing; a second 10 is ahead by the whole mask, over half
// the range, so it counts as out of order and lastIndex_ stays.
void VideoRecorder::checkIndex(std::uint32_t index) {
    if (!firstIndex_) firstIndex_ = index;
    if (lastIndex_) {
        const std::uint32_t expected = (*lastIndex_ + 1) & FramePattern::kIndexMask;
        const std::uint32_t ahead = (index - expected) & FramePattern::kIndexMask;
        if (ahead > FramePattern::kIndexMask / 2) {
            ++progress_.outOfOrder;  // behind the last one: late or repeated
            return;
        }
        progress_.missing += ahead;  // a gap: those frames were converted and never arrived
    }
    lastIndex_ = index;
}

void VideoRecorder::onFrame(const Value& message, double nowMs) {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    const Data& pixels = message[KYScreenShareVideoFrameDataKey].dataValue();
    // Set before the pixel checks, so a message without pixels also starts the streaming time.
    if (!progress_.firstFrameAt) progress_.firstFrameAt = nowMs / 1000;
    if (pixels.empty()) {
        ++framesWithoutPixels_;
        return;
    }
    const std::int64_t width = message[KYScreenShareVideoFrameWidthKey].integerValue();
    const std::int64_t height = message[KYScreenShareVideoFrameHeightKey].integerValue();
    // The range checks come first, so the product can't overflow and the later casts to int fit. A
    // 2x2 frame must hold exactly 6 bytes.
    if (width <= 0 || height <= 0 || width % 2 || height % 2 || width > 16384 || height > 16384 ||
        static_cast<std::size_t>(width * height * 3 / 2) != pixels.size()) {
        ++framesMalformed_;
        return;
    }
    const int w = static_cast<int>(width), h = static_cast<int>(height);
    // Compared with the previous frame, not the open file: past the file limit, 100 frames in one
    // new size add 1 size change and 100 unwritten frames.
    const bool sizeChanged = w != previousWidth_ || h != previousHeight_;
    previousWidth_ = w;
    previousHeight_ = h;
    if (!writer_ || writer_->width() != w || writer_->height() != h) {
        if (files_.size() < kMaxFiles) {
            if (!openFile(w, h)) writeFailed_ = true;
        } else {
            sizeChangesNotWritten_ += sizeChanged ? 1 : 0;
            ++framesNotWritten_;
        }
    }
    if (writer_->width() == w && writer_->height() == h &&
        !writer_->writeFrame(pixels.bytes(), pixels.size()))
        writeFailed_ = true;
    // Runs for unwritten frames too, so the file limit doesn't show up as lost frames.
    if (auto index = FramePattern::decodeIndex(pixels.bytes(), static_cast<std::size_t>(w), w, h))
        checkIndex(*index);
    else
        ++framesWithoutIndex_;
    lastFrame_ = pixels;  // shares the bytes, no copy
    lastWidth_ = w;
    lastHeight_ = h;
}

bool VideoRecorder::close() {
    std::lock_guard lock(mutex_);
    // A repeated call returns the first call's result and writes nothing again.
    if (closed_) return !writeFailed_;
    closed_ = true;
    if (writer_ && !writer_->close()) writeFailed_ = true;
    if (!lastFrame_.empty() && !writePng(directory_ + "/last-frame.png", lastFrame_, lastWidth_, lastHeight_))
        writeFailed_ = true;
    return !writeFailed_;
}

VideoRecorder::Progress VideoRecorder::progress() const {
    std::lock_guard lock(mutex_);
    return progress_;
}

nlohmann::json VideoRecorder::stats() const {
    std::lock_guard lock(mutex_);
    nlohmann::json stats = {
        {"framesWithoutPixels", framesWithoutPixels_},
        {"framesMalformed", framesMalformed_},
        {"framesWithoutIndex", framesWithoutIndex_},
        {"framesMissing", progress_.missing},
        {"framesOutOfOrder", progress_.outOfOrder},
        {"firstIndex", orNull(firstIndex_)},
        {"lastIndex", orNull(lastIndex_)},
        {"videoFiles", files_},
        {"videoSizeChangesNotWritten", sizeChangesNotWritten_},
        {"framesNotWritten", framesNotWritten_},
        {"lastFrame",
         lastFrame_.empty()
             ? nlohmann::json()
             : nlohmann::json{{"file", "last-frame.png"}, {"width", lastWidth_}, {"height", lastHeight_}}},
        {"writeFailed", writeFailed_},
    };
    return stats;
}

}  // namespace ky::demo
