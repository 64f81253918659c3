#include "RURedOvarazEda/Core/KYJson.h"

#include <gtest/gtest.h>

namespace ky {
namespace {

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

TEST(JsonTest, ReadsObjectsAndKeepsIntegerAndDoubleApart) {
    auto v = parseJson(R"({"b":2,"a":"x","t":1.5,"n":null,"l":[1,[2]],"big":18446744073709551615})");
    ASSERT_TRUE(v);
    EXPECT_EQ((*v)["b"].kind(), Value::Kind::Integer);
    EXPECT_EQ((*v)["t"].kind(), Value::Kind::Double);
    EXPECT_EQ((*v)["a"].stringValue(), "x");
    EXPECT_TRUE((*v)["n"].isNull());
    EXPECT_EQ((*v)["l"].arrayValue().size(), 2u);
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

TEST(JsonTest, RefusesNestingThatWouldRecurseDeeply) {
    std::string deep(100000, '[');
    std::string error;
    EXPECT_FALSE(parseJson(deep, &error));
    EXPECT_NE(error.find("deeper"), std::string::npos);
    EXPECT_TRUE(parseJson(std::string(60, '[') + std::string(60, ']')));
}

}  // namespace
}  // namespace ky
