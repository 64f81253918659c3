#pragma once
// Bytes as lower-case hex and back, for what a helper process reports on its line of text.

#include <charconv>
#include <string>
#include <string_view>

namespace ky::test {

inline std::string toHex(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char b : bytes) {
        hex += kDigits[b >> 4];
        hex += kDigits[b & 0xf];
    }
    return hex;
}

/// The bytes of `hex`; what it holds up to the first pair that is not hex.
inline std::string fromHex(std::string_view hex) {
    std::string bytes;
    for (std::size_t at = 0; at + 1 < hex.size(); at += 2) {
        unsigned char value = 0;
        if (std::from_chars(hex.data() + at, hex.data() + at + 2, value, 16).ptr != hex.data() + at + 2)
            break;
        bytes += static_cast<char>(value);
    }
    return bytes;
}

}  // namespace ky::test
