// The video conversion's output size for any source and target sizes (NaN, infinities, negative and huge
// values included), and real conversions of small frames with arbitrary planes and padded strides.
//
// Input, little-endian: int32 W, int32 H, float64 target width, float64 target height, uint8 luma
// padding, uint8 chroma padding, then the plane bytes (repeated as needed). A short input reads as zeros.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "RURedOvarazEda/Broadcast/KYScreen/KYI420OutputSize.h"
#include "RURedOvarazEda/Broadcast/KYScreen/KYSrceenVideoReceiver.h"
#include "RURedOvarazEda/Link/KYScreenShareKeys.h"

namespace {

constexpr std::size_t kHeaderSize = 26;
// Real conversions only for frames this small, so each run stays quick.
constexpr int kMaxConvertedSide = 96;

template <typename T>
T field(const std::uint8_t* header, std::size_t offset) {
    T value;
    std::memcpy(&value, header + offset, sizeof value);
    return value;
}

int roundedUpToEven(int side) {
    return side + (side & 1);
}

void checkSize(int W, int H, ky::Size target, ky::I420Size out) {
    if (out.width < 0 || out.height < 0 || out.width > ky::kI420MaxSide || out.height > ky::kI420MaxSide ||
        out.width % 2 != 0 || out.height % 2 != 0)
        __builtin_trap();
    const bool validSource = W >= 1 && H >= 1 && W <= ky::kI420MaxSide && H <= ky::kI420MaxSide;
    if (!validSource) {
        if (out != ky::I420Size{}) __builtin_trap();
        return;
    }
    const bool both = target.width > 0 && target.height > 0;
    const double tLong = std::max(target.width, target.height);
    const double tShort = std::min(target.width, target.height);
    // A target that holds the source either way round, or no target at all, keeps the source size.
    const bool keeps = (both && tLong >= std::max(W, H) && tShort >= std::min(W, H)) ||
                       (!(target.width > 0) && !(target.height > 0));
    if (keeps && out != ky::I420Size{roundedUpToEven(W), roundedUpToEven(H)}) __builtin_trap();
    // One side given: never larger than the source, so neither side grows past its rounding.
    if (!both && (out.width > roundedUpToEven(W) || out.height > roundedUpToEven(H))) __builtin_trap();
}

void convert(int W, int H, ky::Size target, ky::I420Size out, const std::uint8_t* header,
             const std::uint8_t* bytes, std::size_t size) {
    const std::size_t lumaStride = static_cast<std::size_t>(W) + header[24];
    const std::size_t chromaStride = 2 * ((static_cast<std::size_t>(W) + 1) / 2) + header[25];
    const std::size_t chromaRows = (static_cast<std::size_t>(H) + 1) / 2;
    std::vector<std::uint8_t> luma(lumaStride * static_cast<std::size_t>(H));
    std::vector<std::uint8_t> chroma(chromaStride * chromaRows);
    for (std::size_t i = 0; size && i < luma.size(); ++i) luma[i] = bytes[i % size];
    for (std::size_t i = 0; size && i < chroma.size(); ++i) chroma[i] = bytes[(i + 7) % size];

    int locks = 0;
    ky::PixelBuffer p;
    p.lumaPlane = luma.data();
    p.lumaStride = lumaStride;
    p.chromaPlane = chroma.data();
    p.chromaStride = chromaStride;
    p.width = W;
    p.height = H;
    p.lockBaseAddress = [&locks] { ++locks; };
    p.unlockBaseAddress = [&locks] { --locks; };
    ky::Data data;
    const ky::Value info = KYSrceenVideoReceiver::createI420VideoFrameFromPixelBuffer(p, target, {}, &data);
    if (locks != 0) __builtin_trap();
    const auto w = info[KYScreenShareVideoFrameWidthKey].integerValue();
    const auto h = info[KYScreenShareVideoFrameHeightKey].integerValue();
    if (w != out.width || h != out.height) __builtin_trap();
    if (data.size() != static_cast<std::size_t>(w * h * 3 / 2)) __builtin_trap();
    if (w != W || h != H || data.empty()) return;
    // Unscaled: Y is the luma rows, U and V the even and odd chroma bytes.
    const std::uint8_t* y = data.bytes();
    const std::uint8_t* u = y + w * h;
    const std::uint8_t* v = u + w * h / 4;
    for (int r = 0; r < H; ++r)
        if (std::memcmp(y + r * W, luma.data() + static_cast<std::size_t>(r) * lumaStride, W) != 0)
            __builtin_trap();
    for (int r = 0; r < H / 2; ++r)
        for (int c = 0; c < W / 2; ++c) {
            const std::uint8_t* uv = chroma.data() + static_cast<std::size_t>(r) * chromaStride + 2 * c;
            if (u[r * W / 2 + c] != uv[0] || v[r * W / 2 + c] != uv[1]) __builtin_trap();
        }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::array<std::uint8_t, kHeaderSize> header{};
    std::copy_n(data, std::min(size, header.size()), header.begin());
    const auto W = field<std::int32_t>(header.data(), 0);
    const auto H = field<std::int32_t>(header.data(), 4);
    const ky::Size target{field<double>(header.data(), 8), field<double>(header.data(), 16)};

    const ky::I420Size out = ky::I420OutputSize(W, H, target);
    checkSize(W, H, target, out);

    if (W >= 1 && H >= 1 && W <= kMaxConvertedSide && H <= kMaxConvertedSide &&
        out.width <= 4 * kMaxConvertedSide && out.height <= 4 * kMaxConvertedSide) {
        const std::size_t rest = size > kHeaderSize ? size - kHeaderSize : 0;
        convert(W, H, target, out, header.data(), data + (size - rest), rest);
    }
    return 0;
}
