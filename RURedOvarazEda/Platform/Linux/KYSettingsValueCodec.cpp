/*
 * Converts settings values to a form JSON can hold, and back. Data becomes a dictionary whose
 * single key is "$data" and whose value is base64 text. To keep real dictionaries distinct from
 * that wrapper, encoding puts one more '$' before keys that start with it, and decoding takes one
 * away. Both directions recurse through arrays and dictionaries, so nested values use stack in
 * proportion to their depth.
 */
#include "RURedOvarazEda/Platform/Linux/KYSettingsValueCodec.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "RURedOvarazEda/Platform/KYLog.h"

namespace ky {

namespace {

constexpr std::string_view kDataKey = "$data";
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string toBase64(const Data& data) {
    const std::uint8_t* p = data.bytes();
    std::size_t n = data.size();
    std::string out;
    out.reserve((n + 2) / 3 * 4);
    for (std::size_t i = 0; i < n; i += 3) {
        // Three bytes fill 24 bits, read out as four groups of six. A lone byte 0x4D gives
        // 0x4D0000, whose first groups are 19 and 16, and so "TQ==".
        std::uint32_t chunk = std::uint32_t{p[i]} << 16;
        if (i + 1 < n) chunk |= std::uint32_t{p[i + 1]} << 8;
        if (i + 2 < n) chunk |= p[i + 2];
        out += kBase64[(chunk >> 18) & 63];
        out += kBase64[(chunk >> 12) & 63];
        out += i + 1 < n ? kBase64[(chunk >> 6) & 63] : '=';
        out += i + 2 < n ? kBase64[chunk & 63] : '=';
    }
    return out;
}

std::optional<Data> fromBase64(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    // The length is a multiple of 4 here, so text that is not empty has a second-to-last
    // character.
    if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
    std::size_t size = text.size() / 4 * 3 - padding;
    std::uint8_t* out = nullptr;
    Data data = Data::allocate(size, &out);
    if (size && !out) {
        KYLog("No memory for a setting's %lu bytes of data, read as none", size);
        return std::nullopt;
    }
    const std::string_view alphabet(kBase64, 64);
    std::size_t written = 0;
    for (std::size_t i = 0; i < text.size(); i += 4) {
        std::uint32_t chunk = 0;
        for (std::size_t j = i; j < i + 4; ++j) {
            // '=' counts as zero bits only in the padding places at the very end; elsewhere it is
            // not found in the alphabet and the whole text is rejected, as for any foreign
            // character.
            std::size_t sextet = text[j] == '=' && j >= text.size() - padding ? 0 : alphabet.find(text[j]);
            if (sextet == std::string_view::npos) return std::nullopt;
            chunk = chunk << 6 | static_cast<std::uint32_t>(sextet);
        }
        // The bound on written drops the bytes that padding stands for: "TQ==" has size 4 / 4 * 3
        // - 2 = 1, so only 0x4D is stored.
        for (int shift = 16; shift >= 0 && written < size; shift -= 8)
            out[written++] = static_cast<std::uint8_t>(chunk >> shift);
    }
    return data;
}

}  // namespace

// Counts levels of containers: a number is 0, an empty array 1, and [[1]] is 2. Data counts as 0,
// although its encoded form is a dictionary.
int settingsValueDepth(const Value& v) {
    int deepest = 0;
    if (v.isArray())
        for (const Value& item : v.arrayValue()) deepest = std::max(deepest, settingsValueDepth(item));
    else if (v.isDictionary())
        for (const auto& [key, item] : v.dictionaryValue())
            deepest = std::max(deepest, settingsValueDepth(item));
    else
        return 0;
    return deepest + 1;
}

Value encodeSettingsValue(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Data: {
            Value wrapped;
            wrapped.set(std::string(kDataKey), toBase64(v.dataValue()));
            return wrapped;
        }
        case Value::Kind::Array: {
            Value::Array out;
            for (const Value& item : v.arrayValue()) out.push_back(encodeSettingsValue(item));
            return out;
        }
        case Value::Kind::Dictionary: {
            Value::Dictionary out;
            // A real key "$data" is written as "$$data", so decoding does not take its dictionary
            // for wrapped data.
            for (const auto& [key, item] : v.dictionaryValue())
                out[key.starts_with('$') ? "$" + key : key] = encodeSettingsValue(item);
            return out;
        }
        default:
            return v;
    }
}

Value decodeSettingsValue(const Value& v) {
    if (v.isArray()) {
        Value::Array out;
        for (const Value& item : v.arrayValue()) out.push_back(decodeSettingsValue(item));
        return out;
    }
    if (!v.isDictionary()) return v;
    const Value::Dictionary& dict = v.dictionaryValue();
    // Only a dictionary with this one key is a wrapper. Text in it that is not valid base64, or
    // for which there is no memory, decodes to null.
    if (dict.size() == 1 && dict.begin()->first == kDataKey) {
        std::optional<Data> data = fromBase64(dict.begin()->second.stringValue());
        return data ? Value(*data) : Value();
    }
    Value::Dictionary out;
    for (const auto& [key, item] : dict)
        out[key.starts_with('$') ? key.substr(1) : key] = decodeSettingsValue(item);
    return out;
}

}  // namespace ky
