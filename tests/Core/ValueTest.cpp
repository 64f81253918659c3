/*
 * Fixes how a Value answers when asked for a type it does not hold, and how Data shares its bytes
 * and gives them up. Reading the wrong type is not an error: it yields zero, null or something
 * empty, so callers can chain lookups without checking first. The Data tests follow a block by its
 * address, from being taken over, through copies, to the release by the last of them.
 */
#include "RURedOvarazEda/Core/KYValue.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "RURedOvarazEda/Core/KYJson.h"

namespace ky {
namespace {

struct IntegerCase {
    Value value;
    std::int64_t expected;
    // Kept apart from expected because a value can read as an integer without being one:
    // 5301234.567 reads as 5301234, yet holds none.
    bool holdsInteger;
};

TEST(ValueTest, IntegerReadingAcceptsNumbersAndDigitStringsAndReadsAnythingElseAsZero) {
    // Numbers out of range stop at the limit instead of wrapping. The two such rows differ in the
    // last column: 1e300 does not count as holding an integer, the long digit string does. Data
    // holding "12" reads as zero although the string "12" would read as 12.
    const IntegerCase cases[] = {
        {Value(4), 4, true},
        {Value(-7), -7, true},
        {Value(1382400.0), 1382400, true},
        {Value(5301234.567), 5301234, false},  // truncation toward zero
        {Value(-2.9), -2, false},
        {Value("3840"), 3840, true},
        {Value("-12"), -12, true},
        {Value("12abc"), 12, false},  // a number prefix reads, but is no integer of its own
        {Value("abc"), 0, false},
        {Value(""), 0, false},
        {Value(), 0, false},
        {Value(Value::Array{Value(1)}), 0, false},
        {Value(Value::Dictionary{}), 0, false},
        {Value(Data::copy("12", 2)), 0, false},
        {Value(1e300), std::numeric_limits<std::int64_t>::max(), false},
        {Value("99999999999999999999999"), std::numeric_limits<std::int64_t>::max(), true},
        {Value(std::numeric_limits<double>::quiet_NaN()), 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.description());
        EXPECT_EQ(c.value.integerValue(), c.expected);
        EXPECT_EQ(c.value.holdsInteger(), c.holdsInteger);
    }
}

TEST(ValueTest, DictionaryLookupOfMissingKeysAndNonDictionariesIsNull) {
    Value dict;
    dict.set("width", 1280);
    EXPECT_EQ(dict["width"].integerValue(), 1280);
    EXPECT_TRUE(dict["height"].isNull());
    // find() tells a missing key from a stored null by returning no pointer, while the subscript
    // gives a null Value for both.
    EXPECT_EQ(dict.find("height"), nullptr);
    EXPECT_TRUE(Value("text")["width"].isNull());
    EXPECT_EQ(Value(3).dictionaryValue().size(), 0u);
    EXPECT_EQ(Value(3).stringValue(), "");
    EXPECT_TRUE(Value(3).dataValue().empty());
}

TEST(ValueTest, DescriptionReadsLikeThePlatformsDescription) {
    EXPECT_EQ(Value().description(), "(null)");
    EXPECT_EQ(Value(1382400).description(), "1382400");
    EXPECT_EQ(Value("group.demo").description(), "group.demo");
    Value dict;
    dict.set("dataSize", 4);
    dict.set("dataType", "videoFrame");
    EXPECT_EQ(dict.description(), "{\n    dataSize = 4;\n    dataType = videoFrame;\n}");
}

TEST(DataTest, CopiesShareOneBytesObjectAndTakenBlocksAreNotCopied) {
    // takeMalloc() takes over the block, so the test must not free it.
    void* block = std::malloc(4);
    std::memcpy(block, "abcd", 4);
    Data taken = Data::takeMalloc(block, 4);
    EXPECT_EQ(taken.bytes(), block);
    Data copy = taken;
    // isSameObject() asks whether two Data share one object; == compares the bytes, so a separate
    // copy is equal but not the same.
    EXPECT_TRUE(copy.isSameObject(taken));
    Data equal = Data::copy("abcd", 4);
    EXPECT_EQ(equal, taken);
    EXPECT_FALSE(equal.isSameObject(taken));
    EXPECT_TRUE(Data().empty());
    EXPECT_TRUE(Data::copy(nullptr, 5).empty());
}

TEST(DataTest, ABlockWithAReleaseFunctionGoesBackOnceWhenTheLastCopyGoes) {
    // Declared outside the inner scope because the release function refers to it and runs as that
    // scope ends.
    std::vector<std::uint8_t*> released;
    auto* block = static_cast<std::uint8_t*>(std::malloc(3));
    std::memcpy(block, "xyz", 3);
    {
        Data data = Data::takeWithRelease(block, 3, [&](std::uint8_t* bytes) {
            released.push_back(bytes);
            std::free(bytes);
        });
        EXPECT_EQ(data.bytes(), block);
        EXPECT_EQ(data.view(), "xyz");
        Data copy = data;
        data = Data();
        // The second copy still holds the block, so dropping the first releases nothing.
        EXPECT_TRUE(released.empty());
        EXPECT_EQ(copy.bytes(), block);
    }
    ASSERT_EQ(released.size(), 1u);
    EXPECT_EQ(released[0], block);

    int nullReleases = 0;
    EXPECT_TRUE(Data::takeWithRelease(nullptr, 8, [&](std::uint8_t*) { ++nullReleases; }).empty());
    // A null block gives empty Data, but the release function still runs once, so a caller can
    // rely on it for whatever else it cleans up.
    EXPECT_EQ(nullReleases, 1);
}

}  // namespace
}  // namespace ky
