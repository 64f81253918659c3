/*
 * Holds toJson() and parseJson() to what nlohmann writes and reads, because flat objects take a
 * path of their own that must not differ from the library's. The writing tests build a Value and
 * compare its text with nlohmannText(); the reading test parses the same text by both routes and
 * compares values and kinds. The remaining tests fix how numbers are told apart, that a refusal
 * comes with a reason, and how deep nesting may go.
 */
#include "RURedOvarazEda/Core/KYJson.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include <nlohmann/json.hpp>

namespace ky {
namespace {

// Keys come out sorted, not in the order they were set: "text" is set last but precedes
// "timestamp". The line break inside the text is written as escapes, so the header stays on a
// single line.
TEST(JsonTest, WritesCompactLinesWithIntegersWithoutFraction) {
    Value header;
    header.set("dataSize", 1382400);
    header.set("dataType", "videoFrame");
    header.set("timestamp", 5301234.567);
    header.set("text", "line\r\nbreak");
    std::string json = toJson(header);
    EXPECT_EQ(
        json,
        R"({"dataSize":1382400,"dataType":"videoFrame","text":"line\r\nbreak","timestamp":5301234.567})");
    EXPECT_EQ(json.find('\r'), std::string::npos);
    EXPECT_EQ(json.find('\n'), std::string::npos);
}

// nlohmann's text for a flat object: what the library wrote for every header before it wrote that
// shape itself.
std::string nlohmannText(const Value& flat) {
    // Starts as an object, since a default nlohmann value would dump an empty dictionary as null
    // instead of {}.
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [key, item] : flat.dictionaryValue()) {
        switch (item.kind()) {
            case Value::Kind::Bool:
                out[key] = item.integerValue() != 0;
                break;
            case Value::Kind::Integer:
                out[key] = item.integerValue();
                break;
            case Value::Kind::Double:
                out[key] = item.doubleValue();
                break;
            case Value::Kind::String:
                out[key] = item.stringValue();
                break;
            default:
                // Null lands here, and so does Data, which has no JSON form: the "data" entry
                // below is expected as null.
                out[key] = nullptr;
        }
    }
    // An indent of -1 gives the compact form. With the replace handler, invalid UTF-8 such as the
    // lone \xff below becomes the replacement character; the default handler would throw.
    return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Headers are flat objects of plain strings and numbers, written without nlohmann; the text must stay
// nlohmann's to the byte, every number formatting included, and the other shapes still go through it.
TEST(JsonTest, WritesFlatObjectsAsNlohmannDoes) {
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<Value> objects;
    objects.emplace_back(Value::Dictionary{});
    // Covers signed zero, the switch to exponent notation, the smallest denormal, the largest
    // finite double, and the non-finite values, which nlohmann writes as null.
    for (const double d : {0.0, -0.0, 1.0, -1.5, 30.0, 5301234.567, 1e15, 1e16, 123456789012345.6, 1e-4,
                           1.5e-5, 0.1, 1.0 / 3, 5e-324, 1.7976931348623157e308, inf, -inf, std::nan("")}) {
        Value v;
        v.set("timestamp", d);
        objects.push_back(v);
    }
    Value header;
    header.set("dataSize", 1382400);
    header.set("dataType", "videoFrame");
    header.set("height", 1280);
    header.set("orientation", 6);
    header.set("timestamp", 5301234.567);
    header.set("token", "0123456789abcdef0123456789abcdef");
    header.set("width", 720);
    objects.push_back(header);
    Value edges;
    // The two ends of the range differ in magnitude: the minimum has no positive counterpart in 64
    // bits, so a writer that simply negates it would overflow.
    edges.set("big", std::numeric_limits<std::int64_t>::max());
    edges.set("small", std::numeric_limits<std::int64_t>::min());
    edges.set("zero", 0);
    edges.set("yes", true);
    edges.set("no", false);
    edges.set("null", Value());
    edges.set("data", Value(Data::copy(std::string("bytes"))));
    edges.set("empty", "");
    // Printable ASCII without the quote and the backslash, which need escaping and have their own
    // cases below.
    edges.set("printable", " !#$%&'()*+,-./09:;<=>?@AZ[]^_`az{|}~");
    objects.push_back(edges);
    // Text that needs escaping or is not ASCII, odd keys, nesting: nlohmann's to write.
    for (const char* text : {"quote\"", "back\\slash", "line\r\n", "tab\t", "\x7f", "\xc3\xa9", "\xff"}) {
        Value v;
        v.set("text", text);
        // The same text also serves as a key, as keys need the same escaping as values.
        v.set(text, 1);
        objects.push_back(v);
    }
    // A fixed seed gives the same sequence on every run, so a mismatch can be reproduced.
    std::mt19937_64 random(20261226);
    for (int i = 0; i < 2000; ++i) {
        const std::uint64_t bits = random();
        double d = 0;
        // Random bits taken as a double spread over all exponents and include NaNs, which a random
        // number from a plain range would hardly reach.
        std::memcpy(&d, &bits, sizeof d);
        Value v;
        v.set("bits", d);
        // Millisecond-like values with up to three decimals, at most 99999999.999.
        v.set("ms", static_cast<double>(random() % 100000000000) / 1000.0);
        v.set("n", static_cast<std::int64_t>(random()));
        objects.push_back(v);
    }
    for (const Value& object : objects) EXPECT_EQ(toJson(object), nlohmannText(object));

    Value nested;
    nested.set("list", Value(Value::Array{Value(1), Value("x")}));
    nested.set("inner", header);
    // The expected text is parsed and dumped by nlohmann, which puts "inner" before "list"
    // whatever order they were set in.
    EXPECT_EQ(toJson(nested),
              nlohmann::json::parse(R"({"inner":)" + toJson(header) + R"(,"list":[1,"x"]})").dump());
}

TEST(JsonTest, ReadsObjectsAndKeepsIntegerAndDoubleApart) {
    auto v = parseJson(R"({"b":2,"a":"x","t":1.5,"n":null,"l":[1,[2]],"big":18446744073709551615})");
    ASSERT_TRUE(v);
    EXPECT_EQ((*v)["b"].kind(), Value::Kind::Integer);
    EXPECT_EQ((*v)["t"].kind(), Value::Kind::Double);
    EXPECT_EQ((*v)["a"].stringValue(), "x");
    EXPECT_TRUE((*v)["n"].isNull());
    EXPECT_EQ((*v)["l"].arrayValue().size(), 2u);
    // 18446744073709551615 is 2^64 - 1, beyond a signed 64-bit integer, so it is read as a Double
    // instead of wrapping to -1.
    EXPECT_EQ((*v)["big"].kind(), Value::Kind::Double);
}

TEST(JsonTest, RejectsInvalidTextWithAReasonAndAcceptsNonObjects) {
    const char* invalid[] = {"", "{", "{\"a\":}", "nul", "{\"a\":1}x", "\xff"};
    for (const char* text : invalid) {
        std::string error;
        EXPECT_FALSE(parseJson(text, &error)) << text;
        EXPECT_FALSE(error.empty());
    }
    auto array = parseJson("[1,2]");
    ASSERT_TRUE(array);
    EXPECT_TRUE(array->isArray());
}

// A flat object of plain strings and numbers, the shape of every header, is read without nlohmann;
// leading whitespace, which that reading does not take, sends the same text through nlohmann.
TEST(JsonTest, ReadsFlatObjectsAsNlohmannDoes) {
    // The integer rows sit on both sides of the 64-bit limits: 9223372036854775807 still fits, one
    // more does not. A repeated key, a value that underflows and text with escapes are here
    // because the two readers could easily disagree on them.
    const char* texts[] = {
        R"({})",
        R"({"dataSize":1382400,"dataType":"videoFrame","timestamp":5301234.567,"width":720})",
        R"({"a":-0,"b":0,"c":-12,"d":999999999999999999,"e":1.5e3,"f":2E-2,"g":-0.0,"h":1e+2})",
        R"({"big":9223372036854775807,"over":9223372036854775808,"neg":-9223372036854775808})",
        R"({"huge":18446744073709551616,"tiny":1e-400,"denormal":5e-324})",
        R"({"k":"x","k":"y"})",
        R"({"esc":"a\"b\\c\u00e9"})",
        "{\"utf8\":\"\xc3\xa9\",\"del\":\"\x7f\"}",
        R"({"z":1,"a":[1],"n":null,"t":true,"o":{"x":1}})",
        R"({ "spaced" : 1 })",
    };
    for (const char* text : texts) {
        std::optional<Value> direct = parseJson(text);
        std::optional<Value> throughNlohmann = parseJson(std::string(" ") + text);
        ASSERT_TRUE(direct) << text;
        ASSERT_TRUE(throughNlohmann) << text;
        EXPECT_EQ(*direct, *throughNlohmann) << text;
        // Kinds are compared separately, so an integer read as a double of the same value is
        // noticed whatever equality makes of the pair.
        for (const auto& [key, entry] : direct->dictionaryValue())
            EXPECT_EQ(entry.kind(), (*throughNlohmann)[key].kind()) << text << " " << key;
    }
    // The later of two equal keys wins: 7 replaces 1382400, and the entry between them is
    // untouched.
    auto header = parseJson(R"({"dataSize":1382400,"timestamp":5301234.567,"dataSize":7})");
    ASSERT_TRUE(header);
    EXPECT_EQ((*header)["dataSize"], Value(7));
    EXPECT_EQ((*header)["timestamp"], Value(5301234.567));
}

TEST(JsonTest, RejectsFlatObjectsThatAreNotJson) {
    // 1e400 is well-formed but too large for a double and is refused, whereas 1e-400 in the test
    // above is accepted.
    const char* invalid[] = {R"({"a":01})",      R"({"a":-})",  R"({"a":1.})",   R"({"a":1e})", R"({"a":.5})",
                             R"({"a":1,})",      R"({"a":1}})", R"({"a":"x)",    R"({"a" 1})",  R"({a:1})",
                             "{\"a\":\"\x01\"}", R"({"a":+1})", R"({"a":1e400})"};
    for (const char* text : invalid) {
        std::string error;
        EXPECT_FALSE(parseJson(text, &error)) << text;
        EXPECT_FALSE(error.empty()) << text;
    }
}

TEST(JsonTest, RefusesNestingThatWouldRecurseDeeply) {
    std::string deep(100000, '[');
    std::string error;
    EXPECT_FALSE(parseJson(deep, &error));
    // The unclosed brackets would be invalid at any depth, so only the reason shows that the
    // nesting limit stopped the parser.
    EXPECT_NE(error.find("deeper"), std::string::npos);
    EXPECT_TRUE(parseJson(std::string(60, '[') + std::string(60, ']')));
}

}  // namespace
}  // namespace ky
