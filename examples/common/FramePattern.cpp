/*
 * Paints an NV12 test picture in the caller's buffers and reads a number back from such a
 * picture's luma. The constructor lays the still parts: a black code area in the top quarter, a
 * ramp and colour bars below. After that moveTo() repaints just the moving bar and paintIndex()
 * just the code blocks, two areas that do not overlap. decodeIndex() needs no object: it rebuilds
 * the block grid from the picture's size through the same cell functions, so a scaled picture can
 * still be read.
 */
#include "common/FramePattern.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace ky::demo {

namespace {

// Has to equal the 48 bits codeBits() packs: 24 of index, 16 of CRC and 8 of sync.
constexpr int kCells = FramePattern::kColumns * FramePattern::kRows;
constexpr std::uint8_t kSync = 0xA5;
constexpr std::uint8_t kBlack = 16;
constexpr std::uint8_t kWhite = 235;

// CRC-16/CCITT-FALSE of the index's three bytes, most significant first.
std::uint16_t crc16(std::uint32_t index) {
    std::uint16_t crc = 0xFFFF;
    for (int shift = 16; shift >= 0; shift -= 8) {
        crc ^= static_cast<std::uint16_t>(((index >> shift) & 0xFF) << 8);
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

// The 48 bits of the blocks, first block (top left, row by row) first: index, CRC, sync.
std::array<bool, kCells> codeBits(std::uint32_t index) {
    index &= FramePattern::kIndexMask;
    const std::uint64_t word = (std::uint64_t{index} << 24) | (std::uint64_t{crc16(index)} << 8) | kSync;
    std::array<bool, kCells> bits{};
    for (int k = 0; k < kCells; ++k) bits[k] = (word >> (kCells - 1 - k)) & 1;
    return bits;
}

// Block bounds for a picture of that size: block rows share the top quarter.
int cellX(int column, int width) {
    // Multiplying before dividing makes each block end where the next begins, whatever the width,
    // so rounding leaves no gaps.
    return column * width / FramePattern::kColumns;
}
int cellY(int row, int height) {
    return row * height / (FramePattern::kRows * 4);
}
int codeHeight(int height) {
    return cellY(FramePattern::kRows, height);
}

// The still background below the code: a luma ramp from top to bottom, colour bars from left to right.
std::uint8_t backgroundLuma(int y, int height) {
    const int top = codeHeight(height);
    // The ramp runs from 40 to just under 200. At height 2532 the code takes 633 lines, and the
    // last line gets 40 + 1898 * 160 / 1899 = 199.
    return static_cast<std::uint8_t>(40 + (y - top) * 160 / std::max(1, height - top));
}

constexpr std::array<std::array<std::uint8_t, 2>, 6> kBars{
    {{90, 240}, {54, 34}, {240, 110}, {16, 146}, {166, 16}, {202, 222}}};

int barWidth(int width) {
    return std::max(2, width / 16);
}
int barTop(int height) {
    return codeHeight(height) + height / 16;
}

}  // namespace

FramePattern::FramePattern(std::uint8_t* luma, std::size_t lumaStride, std::uint8_t* chroma,
                           std::size_t chromaStride, int width, int height)
    : luma_(luma),
      lumaStride_(lumaStride),
      chroma_(chroma),
      chromaStride_(chromaStride),
      width_(width),
      height_(height) {
    const int top = codeHeight(height);
    for (int y = 0; y < height; ++y)
        std::memset(luma_ + y * lumaStride_, y < top ? kBlack : backgroundLuma(y, height),
                    static_cast<std::size_t>(width));
    for (int y = 0; y < (height + 1) / 2; ++y)
        for (int x = 0; x < (width + 1) / 2; ++x) paintChroma(x, y, 2 * y >= top);
}

void FramePattern::paintChroma(int x, int y, bool coloured) {
    const int chromaWidth = (width_ + 1) / 2;
    // Splits the chroma width into six equal bars: at 585 samples, x 97 is still in bar 0, x 98
    // starts bar 1 and x 584 falls in bar 5.
    const auto& bar = kBars[static_cast<std::size_t>(x * static_cast<int>(kBars.size()) / chromaWidth)];
    std::uint8_t* sample = chroma_ + y * chromaStride_ + 2 * x;
    sample[0] = coloured ? bar[0] : 128;
    sample[1] = coloured ? bar[1] : 128;
}

void FramePattern::paintBar(int x, bool on) {
    // Cut at the right edge so the fill stays inside the picture. Erasing needs no saved pixels,
    // since the background is computed again from the position.
    const int w = std::min(barWidth(width_), width_ - x);
    for (int y = barTop(height_); y < height_; ++y)
        std::memset(luma_ + y * lumaStride_ + x, on ? kWhite : backgroundLuma(y, height_),
                    static_cast<std::size_t>(w));
    // Neutral chroma under the bar, so it shows white over the colour bars.
    for (int y = (barTop(height_) + 1) / 2; y < (height_ + 1) / 2; ++y)
        for (int cx = x / 2; cx < (x + w + 1) / 2; ++cx) paintChroma(cx, y, !on);
}

void FramePattern::moveTo(std::uint64_t frameNumber) {
    const int travel = std::max(1, width_ - barWidth(width_));
    // The bar crosses in 120 frames and starts over. At width 1170 it is 73 wide and travels 1097,
    // so frame 60 puts it at 548.
    const int x = static_cast<int>((frameNumber % 120) * static_cast<std::uint64_t>(travel) / 120);
    if (x == barX_) return;
    // The old bar goes first: the two may overlap, and erasing afterwards would cut into the new
    // one.
    if (barX_ >= 0) paintBar(barX_, false);
    paintBar(x, true);
    barX_ = x;
}

void FramePattern::paintIndex(std::uint32_t index) {
    const auto bits = codeBits(index);
    for (int row = 0; row < kRows; ++row) {
        for (int column = 0; column < kColumns; ++column) {
            const int x0 = cellX(column, width_), x1 = cellX(column + 1, width_);
            const std::uint8_t value =
                bits[static_cast<std::size_t>(row * kColumns + column)] ? kWhite : kBlack;
            for (int y = cellY(row, height_); y < cellY(row + 1, height_); ++y)
                std::memset(luma_ + y * lumaStride_ + x0, value, static_cast<std::size_t>(x1 - x0));
        }
    }
}

std::optional<std::uint32_t> FramePattern::decodeIndex(const std::uint8_t* luma, std::size_t stride,
                                                       int width, int height) {
    if (!luma || width < kMinWidth || height < kMinHeight || stride < static_cast<std::size_t>(width))
        return std::nullopt;
    std::uint64_t word = 0;
    for (int row = 0; row < kRows; ++row) {
        for (int column = 0; column < kColumns; ++column) {
            // Average the middle half of the block: scaling moves block edges by a pixel at most.
            const int x0 = cellX(column, width), x1 = cellX(column + 1, width);
            const int y0 = cellY(row, height), y1 = cellY(row + 1, height);
            const int mx = (x0 + x1) / 2, my = (y0 + y1) / 2;
            // Reaches a quarter of the block to each side of its centre: a block spanning 0 to 40
            // is read from 10 to 30.
            const int rx = (x1 - x0) / 4, ry = (y1 - y0) / 4;
            int sum = 0, count = 0;
            for (int y = my - ry; y <= my + ry; ++y)
                for (int x = mx - rx; x <= mx + rx; ++x, ++count)
                    sum += luma[static_cast<std::size_t>(y) * stride + x];
            const int mean = sum / count;
            // Black and white are painted as 16 and 235, so these limits leave room for values
            // shifted by compression; one block in between rejects the whole picture.
            if (mean > 60 && mean < 190) return std::nullopt;  // not a block of ours
            word = (word << 1) | (mean >= 190 ? 1 : 0);
        }
    }
    const auto index = static_cast<std::uint32_t>(word >> 24);
    // The sync byte alone could match by chance in an unrelated picture; the CRC also catches a
    // misread index bit.
    if ((word & 0xFF) != kSync || ((word >> 8) & 0xFFFF) != crc16(index)) return std::nullopt;
    return index;
}

}  // namespace ky::demo
