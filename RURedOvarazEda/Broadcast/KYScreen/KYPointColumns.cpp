#include "RURedOvarazEda/Broadcast/KYScreen/KYPointColumns.h"

#include <algorithm>

namespace ky {

namespace {

constexpr int kRegisterBytes = 16;
constexpr std::uint8_t kZeroByte = 0x80;  // a shuffle index that gives 0

}  // namespace

PointColumns::PointColumns(int sourceWidth, int width, int sampleBytes, int lanes)
    : sourceWidth_(sourceWidth),
      width_(width),
      sampleBytes_(sampleBytes),
      lanes_(lanes),
      sourceBytes_(static_cast<std::size_t>(width)) {
    // libyuv's own arithmetic; its positions stay below sourceWidth << 16, so within its int.
    const std::int64_t dx = (std::int64_t{sourceWidth} << 16) / width;
    for (int i = 0; i < width; ++i)
        sourceBytes_[static_cast<std::size_t>(i)] =
            static_cast<std::int32_t>(((dx / 2 + i * dx) >> 16) * sampleBytes);
    const int rowBytes = sourceWidth * sampleBytes;
    if (lanes == 0 || rowBytes < kRegisterBytes || width < lanes * kRegisterBytes) return;
    // As many samples a window as its 16 bytes hold wherever in the row they fall; one sample always fits.
    int samplesPerWindow = kRegisterBytes / sampleBytes;
    while (!buildShuffles(rowBytes, samplesPerWindow)) samplesPerWindow /= 2;
}

int PointColumns::blockStart(int b) const {
    const int blockSamples = lanes_ * kRegisterBytes;
    return std::min(b * blockSamples, width_ - blockSamples);
}

bool PointColumns::buildShuffles(int sourceRowBytes, int samplesPerWindow) {
    const int perRegister = kRegisterBytes / sampleBytes_;
    const int blockSamples = lanes_ * kRegisterBytes;
    blocks_ = (width_ + blockSamples - 1) / blockSamples;
    windows_ = perRegister / samplesPerWindow;
    const auto entries = static_cast<std::size_t>(blocks_ * registers() * windows_ * lanes_);
    windowBytes_.assign(entries, 0);
    masks_.assign(entries * kRegisterBytes, kZeroByte);
    for (int b = 0; b < blocks_; ++b)
        for (int r = 0; r < registers(); ++r)
            for (int w = 0; w < windows_; ++w)
                for (int l = 0; l < lanes_; ++l) {
                    const int first =
                        blockStart(b) + l * kRegisterBytes + r * perRegister + w * samplesPerWindow;
                    if (!placeWindow(entry(b, r, w, l), first, samplesPerWindow, w * samplesPerWindow,
                                     sourceRowBytes))
                        return false;
                }
    return true;
}

bool PointColumns::placeWindow(int e, int first, int samples, int slot, int sourceRowBytes) {
    const int perRegister = kRegisterBytes / sampleBytes_;
    const std::int32_t start =
        std::min(sourceBytes_[static_cast<std::size_t>(first)], sourceRowBytes - kRegisterBytes);
    windowBytes_[static_cast<std::size_t>(e)] = start;
    std::uint8_t* const mask = masks_.data() + static_cast<std::size_t>(e) * kRegisterBytes;
    for (int t = 0; t < samples; ++t) {
        const int at = sourceBytes_[static_cast<std::size_t>(first + t)] - start;
        if (at + sampleBytes_ > kRegisterBytes) return false;
        // Luma at its place; a chroma pair's U in the register's low half, its V in the high half.
        for (int c = 0; c < sampleBytes_; ++c)
            mask[slot + t + c * perRegister] = static_cast<std::uint8_t>(at + c);
    }
    return true;
}

}  // namespace ky
