#pragma once
// FramePattern: the broadcaster's built-in moving test picture, and the reading of the frame index that
// it carries. The top quarter of the picture is a grid of 8 x 6 black or white blocks: a 24-bit frame
// index, its CRC-16 and a fixed sync byte. Blocks that large survive any point-sampled scaling down to
// a few pixels per block, so the host can check order and loss whatever target size it receives. One
// thread per object; decodeIndex is pure.

#include <cstddef>
#include <cstdint>
#include <optional>

namespace ky::demo {

class FramePattern {
public:
    static constexpr int kColumns = 8;
    static constexpr int kRows = 6;
    static constexpr std::uint32_t kIndexMask = 0xFFFFFF;  // 24 bits; the index wraps after that
    /// The smallest picture whose blocks are at least two pixels on each side.
    static constexpr int kMinWidth = 2 * kColumns;
    static constexpr int kMinHeight = 2 * kRows * 4;

    /// Paints into an NV12 picture of `width` x `height` (at least kMinWidth x kMinHeight) whose planes
    /// the caller owns and keeps alive: the still background at once, then the moving bar and the index
    /// when asked.
    FramePattern(std::uint8_t* luma, std::size_t lumaStride, std::uint8_t* chroma, std::size_t chromaStride,
                 int width, int height);

    /// Moves the bar to where it stands in source frame `frameNumber` (one sweep every 120 frames).
    void moveTo(std::uint64_t frameNumber);
    /// Paints the blocks for `index` (taken modulo 2^24).
    void paintIndex(std::uint32_t index);

    /// Reads the index from a picture's luma plane (any size, any scaling of a painted frame); empty
    /// when the blocks are not clearly black or white or the checksum or sync byte does not match.
    static std::optional<std::uint32_t> decodeIndex(const std::uint8_t* luma, std::size_t stride, int width,
                                                    int height);

private:
    void paintBar(int x, bool on);
    void paintChroma(int x, int y, bool coloured);

    std::uint8_t* luma_;
    std::size_t lumaStride_;
    std::uint8_t* chroma_;
    std::size_t chromaStride_;
    int width_;
    int height_;
    int barX_ = -1;
};

}  // namespace ky::demo
