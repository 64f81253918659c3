#pragma once
// Y4mReader: streams the frames of a 4:2:0 8-bit YUV4MPEG2 file, one frame at a time, so a long file
// never sits in memory. One thread.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <string>

namespace ky::demo {

class Y4mReader {
public:
    /// Opens `path` and parses its stream header; on failure ok() is false and error() says why.
    explicit Y4mReader(const std::string& path);

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }

    int width() const { return width_; }
    int height() const { return height_; }
    /// Frames per second, or `fallback` when the header gives no usable rate.
    double framesPerSecond(double fallback) const;

    /// Bytes of one chroma plane: ceil(w/2) * ceil(h/2).
    std::size_t chromaPlaneSize() const;
    std::size_t lumaSize() const {
        return static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_);
    }
    /// Bytes of one frame's planes: luma plus both chroma planes.
    std::size_t frameSize() const { return lumaSize() + 2 * chromaPlaneSize(); }

    /// Reads the next frame: the Y plane into `luma` (lumaSize() bytes), then the U and V planes one
    /// after the other into `chroma` (2 * chromaPlaneSize() bytes). Both may be one packed I420 buffer.
    /// False at the end of the file or on a damaged frame (error() then says which).
    bool readFrame(std::span<std::uint8_t> luma, std::span<std::uint8_t> chroma);

    /// Back to the first frame.
    bool rewind();

private:
    struct FileCloser {
        void operator()(std::FILE* f) const { std::fclose(f); }
    };
    bool parseHeader();

    std::unique_ptr<std::FILE, FileCloser> file_;
    std::string error_;
    long firstFrameOffset_ = 0;
    int width_ = 0;
    int height_ = 0;
    int rateNumerator_ = 0;
    int rateDenominator_ = 0;
};

}  // namespace ky::demo
