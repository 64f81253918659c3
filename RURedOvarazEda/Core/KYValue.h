#pragma once
// ky::Value: the dynamic value of the design (NSNumber, NSString, NSData, NSArray, NSDictionary, nil).
// A plain value type: not synchronised, copy it to hand it to another thread.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "RURedOvarazEda/Core/KYData.h"
#include "RURedOvarazEda/KYExport.h"

namespace ky {

class KY_EXPORT Value {
public:
    using Array = std::vector<Value>;
    using Dictionary = std::map<std::string, Value, std::less<>>;
    enum class Kind { Null, Bool, Integer, Double, String, Data, Array, Dictionary };

    Value() = default;
    Value(std::nullptr_t) {}
    Value(bool b) : v_(b) {}
    Value(int i) : v_(std::int64_t{i}) {}
    Value(unsigned i) : v_(std::int64_t{i}) {}
    Value(long i) : v_(std::int64_t{i}) {}
    Value(long long i) : v_(std::int64_t{i}) {}
    Value(unsigned long i) : v_(static_cast<std::int64_t>(i)) {}
    Value(unsigned long long i) : v_(static_cast<std::int64_t>(i)) {}
    Value(double d) : v_(d) {}
    Value(const char* s) : v_(std::string(s)) {}
    Value(std::string s) : v_(std::move(s)) {}
    Value(std::string_view s) : v_(std::string(s)) {}
    Value(ky::Data d) : v_(std::move(d)) {}
    Value(Array a) : v_(std::move(a)) {}
    Value(Dictionary d) : v_(std::move(d)) {}

    Kind kind() const { return static_cast<Kind>(v_.index()); }
    bool isNull() const { return kind() == Kind::Null; }
    bool isNumber() const {
        return kind() == Kind::Integer || kind() == Kind::Double || kind() == Kind::Bool;
    }
    bool isString() const { return kind() == Kind::String; }
    bool isData() const { return kind() == Kind::Data; }
    bool isArray() const { return kind() == Kind::Array; }
    bool isDictionary() const { return kind() == Kind::Dictionary; }

    /// Integer reading as the design does it: a number (doubles truncate toward zero, clamped to the
    /// 64-bit range), or a string that starts with an optionally signed run of digits; anything else is 0.
    std::int64_t integerValue() const;
    /// The same reading as a double (a string of a decimal number converts too); anything else is 0.
    double doubleValue() const;
    /// True when the value is an integer in that sense: a whole number, or a string of digits only.
    bool holdsInteger() const;

    /// The string, or an empty one when this is not a string.
    const std::string& stringValue() const;
    /// The bytes, or an empty buffer when this is not data.
    const ky::Data& dataValue() const;
    const Array& arrayValue() const;
    const Dictionary& dictionaryValue() const;
    /// Mutable access; turns a non-dictionary into an empty dictionary first.
    Dictionary& mutableDictionary();
    /// Mutable access; turns a non-array into an empty array first.
    Array& mutableArray();

    /// Dictionary lookup; a null value when this is not a dictionary or the key is missing.
    const Value& operator[](std::string_view key) const;
    /// Dictionary lookup; nullptr when absent.
    const Value* find(std::string_view key) const;
    /// Sets a dictionary entry (this becomes a dictionary if it was not one).
    void set(std::string key, Value value);

    /// The text the log's %@ prints: like the platform's description of the object.
    std::string description() const;

    bool operator==(const Value& other) const = default;

private:
    std::variant<std::nullptr_t, bool, std::int64_t, double, std::string, ky::Data, Array, Dictionary> v_;
};

}  // namespace ky
