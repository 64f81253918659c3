#pragma once
// Y4mWriter: writes packed I420 frames to a YUV4MPEG2 file that ffplay and ffmpeg open. A frame goes in
// whole or not at all: a write that stops part way (a full disk) is cut back off the file, which is
// closed and takes no more, so the file always holds the header and whole frames. One thread.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace ky::demo {

class Y4mWriter {
public:
    /// Creates `path` with a header for `width` x `height` at `rateNumerator`/`rateDenominator` frames
    /// per second. On failure ok() is false.
    Y4mWriter(const std::string& path, int width, int height, int rateNumerator, int rateDenominator);
    ~Y4mWriter();
    Y4mWriter(const Y4mWriter&) = delete;
    Y4mWriter& operator=(const Y4mWriter&) = delete;

    bool ok() const { return fd_ >= 0 && error_.empty(); }
    /// Why the file could not be made or written, in the system's words; empty while it could.
    const std::string& error() const { return error_; }
    int width() const { return width_; }
    int height() const { return height_; }
    std::size_t frameSize() const;

    /// Appends one frame of exactly frameSize() bytes (Y, then U, then V); false when it is not that size
    /// (the file goes on) or the write failed (it does not).
    bool writeFrame(const std::uint8_t* i420, std::size_t size);
    /// Closes the file; false when anything written was lost. Later writes fail.
    bool close();

private:
    /// Appends `head` and `body`, or cuts the file back to where they began and closes it.
    bool append(std::span<const std::uint8_t> head, std::span<const std::uint8_t> body);

    int fd_ = -1;
    std::string error_;
    std::uint64_t size_ = 0;  // the header and the whole frames after it
    int width_;
    int height_;
};

}  // namespace ky::demo
