#pragma once
// KYPointColumns: where each output sample of a point-sampled row comes from, worked out once for a pair
// of widths, and the byte shuffles that gather them 16 bytes at a time. Immutable once made; any thread.

#include <cstdint>
#include <vector>

namespace ky {

class PointColumns {
public:
    /// Rows of `sourceWidth` samples to rows of `width` (both at least 1), a sample being one byte (luma)
    /// or an interleaved pair (chroma), as libyuv's kFilterNone samples them: output sample i takes
    /// source sample (dx / 2 + i * dx) >> 16, dx = (sourceWidth << 16) / width. `lanes` is how many
    /// 16-sample blocks side by side a shuffle kernel works on (1 or 2; 0 for none); the shuffles are
    /// left empty too when the source row is narrower than one register or the output than a block.
    PointColumns(int sourceWidth, int width, int sampleBytes, int lanes);

    int sourceWidth() const { return sourceWidth_; }
    int width() const { return width_; }
    int lanes() const { return lanes_; }
    int sampleBytes() const { return sampleBytes_; }
    /// Byte offset in the source row of each output sample's first byte.
    const std::int32_t* sourceBytes() const { return sourceBytes_.data(); }

    /// Blocks of lanes x 16 output samples; 0 when the shuffles are left empty.
    int blocks() const { return blocks_; }
    /// Where block `b` starts in the output row: every lanes x 16 samples, the last one ending with the row.
    int blockStart(int b) const;
    /// A block's 16-byte registers per lane: luma 1; chroma 2, as [U of 8 | V of 8] each.
    int registers() const { return sampleBytes_; }
    /// The source windows OR'd into one register, each 16 bytes of the source row shuffled.
    int windows() const { return windows_; }
    /// The window's index into windowBytes() and shuffleMasks() (16 bytes an entry, lanes side by side).
    int entry(int block, int reg, int window, int lane) const {
        return ((block * registers() + reg) * windows_ + window) * lanes_ + lane;
    }
    /// Byte offset in the source row of each window, so that it lies wholly inside the row.
    const std::int32_t* windowBytes() const { return windowBytes_.data(); }
    /// 16 shuffle indices each window, 0x80 where another window supplies the byte.
    const std::uint8_t* shuffleMasks() const { return masks_.data(); }

private:
    // The shuffles with `samplesPerWindow` samples a window; false where they do not fit its 16 bytes.
    bool buildShuffles(int sourceRowBytes, int samplesPerWindow);
    // Window `e`: output samples `first` on, `samples` of them, into its register from sample `slot` on.
    bool placeWindow(int e, int first, int samples, int slot, int sourceRowBytes);

    int sourceWidth_, width_, sampleBytes_, lanes_;
    int blocks_ = 0;
    int windows_ = 0;
    std::vector<std::int32_t> sourceBytes_;
    std::vector<std::int32_t> windowBytes_;
    std::vector<std::uint8_t> masks_;
};

}  // namespace ky
