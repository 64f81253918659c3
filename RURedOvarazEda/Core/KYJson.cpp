#include "RURedOvarazEda/Core/KYJson.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <system_error>

#include <nlohmann/json.hpp>

namespace ky {

namespace {

using nlohmann::json;

json toNlohmann(const Value& value) {
    switch (value.kind()) {
        case Value::Kind::Null:
        case Value::Kind::Data:
            return nullptr;
        case Value::Kind::Bool:
            return value.integerValue() != 0;
        case Value::Kind::Integer:
            return value.integerValue();
        case Value::Kind::Double:
            return value.doubleValue();
        case Value::Kind::String:
            return value.stringValue();
        case Value::Kind::Array: {
            json out = json::array();
            for (const Value& item : value.arrayValue()) out.push_back(toNlohmann(item));
            return out;
        }
        case Value::Kind::Dictionary: {
            json out = json::object();
            for (const auto& [key, item] : value.dictionaryValue()) out[key] = toNlohmann(item);
            return out;
        }
    }
    return nullptr;
}

// The reader's SAX handler builds ky::Value directly, without an intermediate json tree.
class ValueBuilder : public nlohmann::json_sax<json> {
public:
    std::optional<Value> result;
    std::string error;

    bool null() override { return put(Value()); }
    bool boolean(bool b) override { return put(Value(b)); }
    bool number_integer(number_integer_t i) override { return put(Value(static_cast<long long>(i))); }
    bool number_unsigned(number_unsigned_t u) override {
        if (u > static_cast<number_unsigned_t>(INT64_MAX)) return put(Value(static_cast<double>(u)));
        return put(Value(static_cast<long long>(u)));
    }
    bool number_float(number_float_t d, const string_t&) override { return put(Value(d)); }
    bool string(string_t& s) override { return put(Value(std::move(s))); }
    bool binary(binary_t&) override { return put(Value()); }
    bool start_object(std::size_t) override {
        if (tooDeep()) return false;
        stack_.push_back({Value(Value::Dictionary{}), {}});
        return true;
    }
    bool key(string_t& k) override {
        stack_.back().pendingKey = std::move(k);
        return true;
    }
    bool end_object() override { return finish(); }
    bool start_array(std::size_t) override {
        if (tooDeep()) return false;
        stack_.push_back({Value(Value::Array{}), {}});
        return true;
    }
    bool end_array() override { return finish(); }
    bool parse_error(std::size_t position, const std::string&,
                     const nlohmann::detail::exception& e) override {
        error = e.what();
        (void)position;
        return false;
    }

private:
    struct Frame {
        Value container;
        std::string pendingKey;
    };
    std::vector<Frame> stack_;

    // Outside input: a bounded depth keeps building and destroying the value off deep recursion.
    static constexpr std::size_t kMaxDepth = 64;
    bool tooDeep() {
        if (stack_.size() < kMaxDepth) return false;
        error = "JSON nested deeper than " + std::to_string(kMaxDepth) + " levels";
        return true;
    }

    bool put(Value v) {
        if (stack_.empty()) {
            result = std::move(v);
            return true;
        }
        Frame& top = stack_.back();
        if (top.container.isDictionary()) {
            top.container.mutableDictionary()[std::move(top.pendingKey)] = std::move(v);
        } else {
            top.container.mutableArray().push_back(std::move(v));
        }
        return true;
    }
    bool finish() {
        Value done = std::move(stack_.back().container);
        stack_.pop_back();
        return put(std::move(done));
    }
};

// The host reads one header line per frame, and every writer of the library sends it as a flat object
// of ASCII strings and numbers: that shape is read here directly, several times faster than through
// nlohmann's lexer. Whatever else the text holds (nesting, literals, escapes, other bytes, whitespace, a
// number this does not read exactly as nlohmann does) goes to nlohmann, which also words the errors.
class FlatObjectReader {
public:
    explicit FlatObjectReader(std::string_view text) : at_(text.data()), end_(text.data() + text.size()) {}

    std::optional<Value> read() {
        if (!take('{')) return std::nullopt;
        Value object(Value::Dictionary{});
        Value::Dictionary& entries = object.mutableDictionary();
        if (take('}')) return at_ == end_ ? std::optional<Value>(std::move(object)) : std::nullopt;
        do {
            std::optional<std::string_view> key = string();
            if (!key || !take(':')) return std::nullopt;
            std::optional<Value> value = at_ < end_ && *at_ == '"' ? stringValue() : number();
            if (!value) return std::nullopt;
            // A later duplicate wins, as it does through nlohmann; sorted keys insert at the end.
            entries.insert_or_assign(entries.end(), std::string(*key), std::move(*value));
        } while (take(','));
        if (!take('}') || at_ != end_) return std::nullopt;
        return object;
    }

private:
    const char* at_;
    const char* end_;

    bool take(char c) {
        if (at_ == end_ || *at_ != c) return false;
        ++at_;
        return true;
    }
    // Printable ASCII without escapes only.
    std::optional<std::string_view> string() {
        if (!take('"')) return std::nullopt;
        const char* start = at_;
        for (; at_ < end_ && *at_ != '"'; ++at_)
            if (*at_ < 0x20 || *at_ > 0x7e || *at_ == '\\') return std::nullopt;
        if (at_ == end_) return std::nullopt;
        return std::string_view(start, static_cast<std::size_t>(at_++ - start));
    }
    std::optional<Value> stringValue() {
        std::optional<std::string_view> s = string();
        if (!s) return std::nullopt;
        return Value(*s);
    }
    // JSON's number grammar; integers of at most 18 digits (always in the 64-bit range), and decimals that
    // convert without overflow or underflow (both correctly rounded, as nlohmann's strtod is).
    std::optional<Value> number() {
        const char* start = at_;
        take('-');
        const char* digits = at_;
        if (take('0')) {
            if (at_ < end_ && isDigit(*at_)) return std::nullopt;
        } else if (!skipDigits()) {
            return std::nullopt;
        }
        const std::size_t integerDigits = static_cast<std::size_t>(at_ - digits);
        bool whole = true;
        if (take('.')) {
            whole = false;
            if (!skipDigits()) return std::nullopt;
        }
        if (at_ < end_ && (*at_ == 'e' || *at_ == 'E')) {
            whole = false;
            ++at_;
            if (!take('+')) take('-');
            if (!skipDigits()) return std::nullopt;
        }
        if (whole) {
            if (integerDigits > 18) return std::nullopt;
            std::int64_t integer = 0;
            std::from_chars(start, at_, integer);
            return Value(static_cast<long long>(integer));
        }
        double real = 0;
        const std::from_chars_result parsed = std::from_chars(start, at_, real);
        if (parsed.ec != std::errc() || parsed.ptr != at_) return std::nullopt;
        return Value(real);
    }
    static bool isDigit(char c) { return c >= '0' && c <= '9'; }
    bool skipDigits() {
        const char* start = at_;
        while (at_ < end_ && isDigit(*at_)) ++at_;
        return at_ != start;
    }
};

// Printable ASCII that JSON writes as it is.
bool isPlainText(std::string_view text) {
    for (const char c : text)
        if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') return false;
    return true;
}

// Every header the library writes is a flat object of plain strings and numbers: that shape is written
// here directly, byte for byte as nlohmann's dump writes it (numbers through nlohmann's own formatting),
// without building nlohmann's tree first, which cost a frame's header most of its time on the way out.
// Anything else is nlohmann's to write.
std::optional<std::string> writeFlatObject(const Value& value) {
    if (!value.isDictionary()) return std::nullopt;
    std::string out;
    out.reserve(192);
    out += '{';
    for (const auto& [key, item] : value.dictionaryValue()) {
        if (!isPlainText(key)) return std::nullopt;
        if (out.size() > 1) out += ',';
        out += '"';
        out += key;
        out += "\":";
        char number[kJsonNumberRoom];
        switch (item.kind()) {
            case Value::Kind::Null:
            case Value::Kind::Data:
                out += "null";
                break;
            case Value::Kind::Bool:
                out += item.integerValue() != 0 ? "true" : "false";
                break;
            case Value::Kind::Integer:
                out.append(number, std::to_chars(number, number + sizeof number, item.integerValue()).ptr);
                break;
            case Value::Kind::Double:
                out.append(number, writeJsonNumber(number, item.doubleValue()));
                break;
            case Value::Kind::String:
                if (!isPlainText(item.stringValue())) return std::nullopt;
                out += '"';
                out += item.stringValue();
                out += '"';
                break;
            case Value::Kind::Array:
            case Value::Kind::Dictionary:
                return std::nullopt;
        }
    }
    out += '}';
    return out;
}

}  // namespace

char* writeJsonNumber(char (&out)[kJsonNumberRoom], double number) {
    if (!std::isfinite(number)) {
        static constexpr std::string_view kNull = "null";
        return std::copy(kNull.begin(), kNull.end(), out);
    }
    return nlohmann::detail::to_chars(out, out + kJsonNumberRoom, number);
}

std::string toJson(const Value& value) {
    if (std::optional<std::string> flat = writeFlatObject(value)) return std::move(*flat);
    // Invalid UTF-8 is replaced rather than thrown on: a header must always serialise.
    return toNlohmann(value).dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<Value> parseJson(std::string_view text, std::string* error) {
    if (std::optional<Value> flat = FlatObjectReader(text).read()) return flat;
    ValueBuilder builder;
    bool ok = json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json, true);
    if (!ok || !builder.result) {
        if (error) *error = builder.error.empty() ? "invalid JSON" : builder.error;
        return std::nullopt;
    }
    return std::move(builder.result);
}

}  // namespace ky
