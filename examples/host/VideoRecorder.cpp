#include "VideoRecorder.h"

#include <libyuv.h>
#include <png.h>

#include "RURedOvarazEda/Link/KYScreenShareKeys.h"
#include "common/FramePattern.h"
#include "common/JsonFile.h"

namespace ky::demo {

namespace {

/// False with `error` set when the file could not be written (libpng then removes it).
bool writePng(const std::string& path, const Data& i420, int width, int height, std::string& error) {
    const std::size_t w = static_cast<std::size_t>(width), h = static_cast<std::size_t>(height);
    std::vector<std::uint8_t> rgb(w * h * 3);
    const std::uint8_t* y = i420.bytes();
    const std::uint8_t* u = y + w * h;
    const std::uint8_t* v = u + (w / 2) * (h / 2);
    // libyuv's "RAW" is R, G, B in memory order, as PNG wants it.
    if (libyuv::I420ToRAW(y, width, u, width / 2, v, width / 2, rgb.data(), width * 3, width, height) != 0) {
        error = "the frame could not be turned into RGB";
        return false;
    }
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(width);
    image.height = static_cast<png_uint_32>(height);
    image.format = PNG_FORMAT_RGB;
    const bool ok = png_image_write_to_file(&image, path.c_str(), 0, rgb.data(), width * 3, nullptr) != 0;
    if (!ok) error = image.message;
    png_image_free(&image);
    return ok;
}

}  // namespace

VideoRecorder::VideoRecorder(std::string directory, int framesPerSecond, std::shared_ptr<WriteErrors> errors)
    : directory_(std::move(directory)), framesPerSecond_(framesPerSecond), errors_(std::move(errors)) {}

bool VideoRecorder::openFile(int width, int height) {
    closeFile();
    const std::string name =
        files_.empty() ? "video.y4m" : "video-" + std::to_string(files_.size() + 1) + ".y4m";
    writer_.emplace(directory_ + "/" + name, width, height, framesPerSecond_, 1);
    if (!writer_->ok()) {
        fail(name, writer_->error());
        return false;
    }
    files_.push_back(name);
    return true;
}

void VideoRecorder::closeFile() {
    if (writer_ && writer_->ok() && !writer_->close()) fail(files_.back(), writer_->error());
    writer_.reset();
}

void VideoRecorder::fail(const std::string& name, const std::string& reason) {
    errors_->note(directory_ + "/" + name, reason);
    writeFailed_ = true;
    writer_.reset();
}

bool VideoRecorder::record(const Data& pixels, int width, int height, bool sizeChanged) {
    // A write error, here or in another file, ended the recording.
    if (errors_->any()) {
        closeFile();
        return false;
    }
    if (!writer_ || writer_->width() != width || writer_->height() != height) {
        // After the last file, only frames of its size are written, to it.
        if (files_.size() >= kMaxFiles) {
            sizeChangesNotWritten_ += sizeChanged ? 1 : 0;
            return false;
        }
        if (!openFile(width, height)) return false;
    }
    if (writer_->writeFrame(pixels.bytes(), pixels.size())) return true;
    fail(files_.back(), writer_->error());
    return false;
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
    if (!progress_.firstFrameAt) progress_.firstFrameAt = nowMs / 1000;
    if (pixels.empty()) {
        ++framesWithoutPixels_;
        return;
    }
    const std::int64_t width = message[KYScreenShareVideoFrameWidthKey].integerValue();
    const std::int64_t height = message[KYScreenShareVideoFrameHeightKey].integerValue();
    if (width <= 0 || height <= 0 || width % 2 || height % 2 || width > 16384 || height > 16384 ||
        static_cast<std::size_t>(width * height * 3 / 2) != pixels.size()) {
        ++framesMalformed_;
        return;
    }
    const int w = static_cast<int>(width), h = static_cast<int>(height);
    const bool sizeChanged = w != previousWidth_ || h != previousHeight_;
    previousWidth_ = w;
    previousHeight_ = h;
    if (!record(pixels, w, h, sizeChanged)) ++framesNotWritten_;
    if (auto index = FramePattern::decodeIndex(pixels.bytes(), static_cast<std::size_t>(w), w, h)) {
        checkIndex(*index);
        progress_.lastIndex = index;
        progress_.lastIndexAt = nowMs / 1000;
    } else
        ++framesWithoutIndex_;
    lastFrame_ = pixels;  // shares the bytes, no copy
    lastWidth_ = w;
    lastHeight_ = h;
}

void VideoRecorder::close() {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    closeFile();
    if (lastFrame_.empty() || errors_->any()) return;
    std::string error;
    if (writePng(directory_ + "/last-frame.png", lastFrame_, lastWidth_, lastHeight_, error))
        lastFrameWritten_ = true;
    else
        fail("last-frame.png", error);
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
        {"lastFrame", lastFrame_.empty()
                          ? nlohmann::json()
                          : nlohmann::json{{"file", lastFrameWritten_ ? nlohmann::json("last-frame.png")
                                                                      : nlohmann::json()},
                                           {"width", lastWidth_},
                                           {"height", lastHeight_}}},
        {"writeFailed", writeFailed_},
    };
    return stats;
}

}  // namespace ky::demo
