#include "RURedOvarazEda/Core/KYJson.h"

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

}  // namespace

std::string toJson(const Value& value) {
    // Invalid UTF-8 is replaced rather than thrown on: a header must always serialise.
    return toNlohmann(value).dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<Value> parseJson(std::string_view text, std::string* error) {
    ValueBuilder builder;
    bool ok = json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json, true);
    if (!ok || !builder.result) {
        if (error) *error = builder.error.empty() ? "invalid JSON" : builder.error;
        return std::nullopt;
    }
    return std::move(builder.result);
}

}  // namespace ky
