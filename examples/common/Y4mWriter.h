#pragma once
// Y4mWriter: writes packed I420 frames to a YUV4MPEG2 file that ffplay and ffmpeg open. One thread.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

namespace ky::demo {

class Y4mWriter {
public:
    /// Creates `path` with a header for `width` x `height` at `rateNumerator`/`rateDenominator` frames
    /// per second. On failure ok() is false.
    Y4mWriter(const std::string& path, int width, int height, int rateNumerator, int rateDenominator);

    bool ok() const { return static_cast<bool>(file_) && !failed_; }
    int width() const { return width_; }
    int height() const { return height_; }
    std::size_t frameSize() const;

    /// Appends one frame of exactly frameSize() bytes (Y, then U, then V); false when it is not that size
    /// or the write failed.
    bool writeFrame(const std::uint8_t* i420, std::size_t size);
    /// Flushes and closes; false when anything written was lost. Later writes fail.
    bool close();

private:
    struct FileCloser {
        void operator()(std::FILE* f) const { std::fclose(f); }
    };
    std::unique_ptr<std::FILE, FileCloser> file_;
    bool failed_ = false;
    int width_;
    int height_;
};

}  // namespace ky::demo
