/*
 * Writes a Y4M header and then frames, all through append, which moves size_ on only after both
 * its parts are written. size_ is thus the length to cut back to on an error, after which the
 * cleared descriptor and the error text keep ok() false for good.
 */
#include "common/Y4mWriter.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "common/WriteAll.h"

namespace ky::demo {

namespace {
std::span<const std::uint8_t> bytesOf(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
}  // namespace

Y4mWriter::Y4mWriter(const std::string& path, int width, int height, int rateNumerator, int rateDenominator)
    : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)),
      width_(width),
      height_(height) {
    if (fd_ < 0) {
        error_ = systemError(errno);
        return;
    }
    // C420jpeg is what ffmpeg writes for yuv420p; every Y4M reader knows it.
    const std::string header = "YUV4MPEG2 W" + std::to_string(width) + " H" + std::to_string(height) + " F" +
                               std::to_string(rateNumerator) + ":" + std::to_string(rateDenominator) +
                               " Ip A1:1 C420jpeg\n";
    // If this fails, size_ is still 0, so the file is cut back to nothing.
    append(bytesOf(header), {});
}

Y4mWriter::~Y4mWriter() {
    if (fd_ >= 0) ::close(fd_);
}

std::size_t Y4mWriter::frameSize() const {
    // Chroma sides round up: 5x3 gives 15 luma bytes plus 2 * 3 * 2 of chroma, 27 in all.
    return static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_) +
           2 * static_cast<std::size_t>((width_ + 1) / 2) * static_cast<std::size_t>((height_ + 1) / 2);
}

bool Y4mWriter::writeFrame(const std::uint8_t* i420, std::size_t size) {
    if (!ok() || size != frameSize()) return false;
    return append(bytesOf("FRAME\n"), {i420, size});
}

bool Y4mWriter::append(std::span<const std::uint8_t> head, std::span<const std::uint8_t> body) {
    int error = writeAll(fd_, head);
    if (error == 0) error = writeAll(fd_, body);
    if (error == 0) {
        size_ += head.size() + body.size();
        return true;
    }
    error_ = systemError(error);
    if (::ftruncate(fd_, static_cast<off_t>(size_)) != 0)
        error_ += ", and cutting off the partial frame failed: " + systemError(errno);
    ::close(fd_);
    fd_ = -1;
    return false;
}

bool Y4mWriter::close() {
    if (!ok()) return false;
    const int fd = fd_;
    // Cleared before the close, so the destructor cannot close the same number again, which
    // another open may have been given by then.
    fd_ = -1;
    if (::close(fd) == 0) return true;
    error_ = systemError(errno);
    return false;
}

}  // namespace ky::demo
