#pragma once
// Reading the pattern's frame index from a screenshot that DevTools gives: base64 of a PNG of the video.

#include <png.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "common/FramePattern.h"

namespace ky::demo::test {

/// The bytes of base64 `text` (DevTools sends binary data so).
inline std::vector<std::uint8_t> base64(const std::string& text) {
    std::vector<std::uint8_t> bytes;
    std::uint32_t bits = 0;
    int count = 0;
    for (const char c : text) {
        const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        const char* at = c ? std::strchr(alphabet, c) : nullptr;
        if (!at) continue;  // padding
        bits = (bits << 6) | static_cast<std::uint32_t>(at - alphabet);
        if ((count += 6) >= 8) bytes.push_back(static_cast<std::uint8_t>(bits >> (count -= 8)));
    }
    return bytes;
}

/// The pattern's frame index in a PNG screenshot of the video, read from its luma as the host reads
// frames (BT.601 limited range, the broadcaster's matrix).
inline std::optional<std::uint32_t> indexInScreenshot(const std::vector<std::uint8_t>& png) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return std::nullopt;
    image.format = PNG_FORMAT_RGB;
    std::vector<std::uint8_t> rgb(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr)) return std::nullopt;
    std::vector<std::uint8_t> luma(static_cast<std::size_t>(image.width) * image.height);
    for (std::size_t i = 0; i < luma.size(); ++i)
        luma[i] = static_cast<std::uint8_t>(
            ((66 * rgb[3 * i] + 129 * rgb[3 * i + 1] + 25 * rgb[3 * i + 2] + 128) >> 8) + 16);
    return ky::demo::FramePattern::decodeIndex(luma.data(), image.width, static_cast<int>(image.width),
                                               static_cast<int>(image.height));
}

}  // namespace ky::demo::test
