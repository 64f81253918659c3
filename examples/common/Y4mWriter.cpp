/*
 * Writes the stream header on construction, then a FRAME line and the raw planes for each frame.
 * The first failed write sets failed_, which makes later writes refuse and close() return false.
 */
#include "common/Y4mWriter.h"

namespace ky::demo {

Y4mWriter::Y4mWriter(const std::string& path, int width, int height, int rateNumerator, int rateDenominator)
    : file_(std::fopen(path.c_str(), "wb")), width_(width), height_(height) {
    if (!file_) return;
    // C420jpeg is what ffmpeg writes for yuv420p; every Y4M reader knows it.
    if (std::fprintf(file_.get(), "YUV4MPEG2 W%d H%d F%d:%d Ip A1:1 C420jpeg\n", width, height, rateNumerator,
                     rateDenominator) < 0) {
        failed_ = true;
    }
}

std::size_t Y4mWriter::frameSize() const {
    // Chroma dimensions round up as in Y4mReader: 5x3 takes 15 + 2 * 3 * 2 = 27 bytes.
    return static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_) +
           2 * static_cast<std::size_t>((width_ + 1) / 2) * static_cast<std::size_t>((height_ + 1) / 2);
}

bool Y4mWriter::writeFrame(const std::uint8_t* i420, std::size_t size) {
    if (!ok() || size != frameSize()) return false;
    if (std::fputs("FRAME\n", file_.get()) < 0 || std::fwrite(i420, 1, size, file_.get()) != size) {
        failed_ = true;
        return false;
    }
    return true;
}

bool Y4mWriter::close() {
    if (!file_) return false;
    bool good = !failed_ && std::fflush(file_.get()) == 0;
    // fclose stands first so that it runs even after an earlier failure, and release() keeps the
    // unique_ptr from closing the file a second time.
    good = std::fclose(file_.release()) == 0 && good;
    failed_ = true;
    return good;
}

}  // namespace ky::demo
