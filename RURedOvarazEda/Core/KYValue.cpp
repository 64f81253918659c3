/*
 * Reads a ky::Value as whatever type the caller asks for, falling back to zero or an empty object
 * instead of failing. Strings take the longer path to an integer: digitPrefix cuts out the leading
 * number, then parseInteger converts it and clamps it to the signed 64-bit range. Lookups go
 * through find, and writes go through mutableDictionary, which replaces a value of another kind.
 * Description text is built by describe and describeNested calling each other, one depth level per
 * container.
 */
#include "RURedOvarazEda/Core/KYValue.h"

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace ky {

namespace {

// The accessors return references, so their fallbacks must outlive the call; these constants are
// shared by all values and are never written.
const Value kNull;
const std::string kEmptyString;
const ky::Data kEmptyData;
const Value::Array kEmptyArray;
const Value::Dictionary kEmptyDictionary;

// Casting a double outside the target range is undefined, so the bounds are tested first. The
// upper literal rounds to 2^63 as a double, hence >=: 2^63 itself already does not fit.
std::int64_t clampToInt64(double d) {
    if (std::isnan(d)) return 0;
    if (d >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
    if (d <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(d);
}

// Leading whitespace, an optional sign, then digits: the part of the string a number reading takes.
std::string_view digitPrefix(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n')) ++i;
    std::size_t start = i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    std::size_t digits = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    // A sign without digits yields an empty view. Otherwise the view starts after the whitespace
    // but keeps the sign: "  -12ab" gives "-12".
    return i == digits ? std::string_view() : s.substr(start, i - start);
}

std::int64_t parseInteger(std::string_view prefix) {
    if (prefix.empty()) return 0;
    bool negative = prefix.front() == '-';
    // from_chars rejects a plus sign, and a minus sign too for an unsigned target, so the sign is
    // taken off beforehand.
    if (prefix.front() == '-' || prefix.front() == '+') prefix.remove_prefix(1);
    std::uint64_t magnitude = 0;
    auto [ptr, ec] = std::from_chars(prefix.data(), prefix.data() + prefix.size(), magnitude);
    (void)ptr;
    constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // On overflow from_chars leaves magnitude at 0, so the error code must be tested as well. The
    // negative side reaches one further, to 2^63.
    if (ec == std::errc::result_out_of_range || magnitude > kMax + (negative ? 1 : 0))
        return negative ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    // 2^63 has no positive signed counterpart to negate, so the minimum is returned directly.
    if (negative)
        return magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min()
                                     : -static_cast<std::int64_t>(magnitude);
    return static_cast<std::int64_t>(magnitude);
}

void appendQuoted(std::string& out, const std::string& s) {
    out += '"';
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
}

// An empty string is not plain, so it prints as a visible pair of quotes. The unsigned char
// matters because isalnum is undefined for negative values.
bool isPlainWord(const std::string& s) {
    if (s.empty()) return false;
    for (unsigned char c : s)
        if (!(std::isalnum(c) || c == '_' || c == '.')) return false;
    return true;
}

void describe(const Value& v, std::string& out, int depth);

void describeNested(const Value& v, std::string& out, int depth) {
    // Nested strings are quoted where the platform would quote them.
    if (v.isString() && !isPlainWord(v.stringValue()))
        appendQuoted(out, v.stringValue());
    else
        describe(v, out, depth);
}

void describe(const Value& v, std::string& out, int depth) {
    std::string indent(static_cast<std::size_t>(depth) * 4, ' ');
    switch (v.kind()) {
        case Value::Kind::Null:
            out += "(null)";
            break;
        case Value::Kind::Bool:
        case Value::Kind::Integer:
            out += std::to_string(v.integerValue());
            break;
        case Value::Kind::Double: {
            char buf[32];
            // 17 significant digits are enough to tell any two doubles apart, at the price of text
            // such as 0.10000000000000001 for 0.1.
            std::snprintf(buf, sizeof buf, "%.17g", v.doubleValue());
            out += buf;
            break;
        }
        case Value::Kind::String:
            // Unquoted here because only a top-level string, or a nested plain word, arrives this
            // way.
            out += v.stringValue();
            break;
        case Value::Kind::Data:
            out += "{length = " + std::to_string(v.dataValue().size()) + " bytes}";
            break;
        case Value::Kind::Array:
            out += "(\n";
            for (std::size_t i = 0; i < v.arrayValue().size(); ++i) {
                out += indent + "    ";
                describeNested(v.arrayValue()[i], out, depth + 1);
                out += i + 1 < v.arrayValue().size() ? ",\n" : "\n";
            }
            out += indent + ")";
            break;
        case Value::Kind::Dictionary:
            out += "{\n";
            // The map iterates in key order, so equal dictionaries print the same text.
            for (const auto& [key, value] : v.dictionaryValue()) {
                out += indent + "    ";
                if (isPlainWord(key))
                    out += key;
                else
                    appendQuoted(out, key);
                out += " = ";
                describeNested(value, out, depth + 1);
                out += ";\n";
            }
            out += indent + "}";
            break;
    }
}

}  // namespace

std::int64_t Value::integerValue() const {
    switch (kind()) {
        case Kind::Bool:
            return std::get<bool>(v_) ? 1 : 0;
        case Kind::Integer:
            return std::get<std::int64_t>(v_);
        case Kind::Double:
            return clampToInt64(std::get<double>(v_));
        case Kind::String:
            return parseInteger(digitPrefix(std::get<std::string>(v_)));
        default:
            return 0;
    }
}

double Value::doubleValue() const {
    switch (kind()) {
        case Kind::Bool:
            return std::get<bool>(v_) ? 1.0 : 0.0;
        case Kind::Integer:
            return static_cast<double>(std::get<std::int64_t>(v_));
        case Kind::Double:
            return std::get<double>(v_);
        case Kind::String: {
            const std::string& s = std::get<std::string>(v_);
            char* end = nullptr;
            errno = 0;
            double d = std::strtod(s.c_str(), &end);
            // strtod understands more than digitPrefix does: "1e3" is 1000 here but 1 from
            // integerValue. Text with no number, or one spelling NaN, gives 0.
            return end == s.c_str() || std::isnan(d) ? 0.0 : d;
        }
        default:
            return 0.0;
    }
}

bool Value::holdsInteger() const {
    switch (kind()) {
        case Kind::Integer:
            return true;
        case Kind::Double: {
            double d = std::get<double>(v_);
            // The bound lies just under 2^63, about 9.223e18, so a double that passes converts
            // exactly, without clamping.
            return std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.2e18;
        }
        case Kind::String: {
            const std::string& s = std::get<std::string>(v_);
            std::string_view prefix = digitPrefix(s);
            // The prefix must cover the whole string, so "+5" passes while " 5", "5 " and "5.0" do
            // not. Length is not limited: a run of digits too long for 64 bits passes, and
            // integerValue clamps it.
            return !prefix.empty() && prefix.data() == s.data() && prefix.size() == s.size();
        }
        default:
            return false;
    }
}

const std::string& Value::stringValue() const {
    return isString() ? std::get<std::string>(v_) : kEmptyString;
}
const ky::Data& Value::dataValue() const {
    return isData() ? std::get<ky::Data>(v_) : kEmptyData;
}
const Value::Array& Value::arrayValue() const {
    return isArray() ? std::get<Array>(v_) : kEmptyArray;
}
const Value::Dictionary& Value::dictionaryValue() const {
    return isDictionary() ? std::get<Dictionary>(v_) : kEmptyDictionary;
}

Value::Dictionary& Value::mutableDictionary() {
    // The former content is discarded, not converted.
    if (!isDictionary()) v_ = Dictionary{};
    return std::get<Dictionary>(v_);
}

Value::Array& Value::mutableArray() {
    if (!isArray()) v_ = Array{};
    return std::get<Array>(v_);
}

const Value* Value::find(std::string_view key) const {
    if (!isDictionary()) return nullptr;
    const auto& dict = std::get<Dictionary>(v_);
    // The map's transparent std::less<> lets a string_view be looked up without building a
    // std::string.
    auto it = dict.find(key);
    return it == dict.end() ? nullptr : &it->second;
}

const Value& Value::operator[](std::string_view key) const {
    const Value* found = find(key);
    // A miss yields a null value that can itself be indexed, so chained lookups through absent
    // keys end in null.
    return found ? *found : kNull;
}

void Value::set(std::string key, Value value) {
    mutableDictionary()[std::move(key)] = std::move(value);
}

std::string Value::description() const {
    std::string out;
    describe(*this, out, 0);
    return out;
}

}  // namespace ky
