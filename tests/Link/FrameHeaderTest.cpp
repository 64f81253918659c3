/*
 * Checks how one line of bytes becomes a frame header. parseHeaderLine either names the problem
 * that keeps the line from being one, or hands back the kind, size and sides with the full set of
 * entries beside them. A table gives each failing line a test of its own; a separate test then
 * reads fields written with mixed JSON types.
 */
#include "RURedOvarazEda/Link/KYFrameHeader.h"

#include <gtest/gtest.h>

#include "RURedOvarazEda/Link/KYScreenShareKeys.h"

namespace ky::test {
namespace {

struct LineCase {
    const char* name;
    std::string_view line;
    HeaderLineProblem problem;
};

class HeaderLineProblems : public ::testing::TestWithParam<LineCase> {};

TEST_P(HeaderLineProblems, EachLineThatIsNoHeaderSaysWhy) {
    const ParsedHeaderLine parsed = parseHeaderLine(GetParam().line);
    EXPECT_EQ(parsed.problem, GetParam().problem);
    // Only NotJson comes with a reason text; the other problems, and None, must leave it empty.
    EXPECT_EQ(parsed.reason.empty(), GetParam().problem != HeaderLineProblem::NotJson);
}

// The line ending is judged before the JSON: {"dataSize":1} parses well but still counts as
// NotEndedByCRLF without its two last bytes. CrOnly is one byte long, shorter than the ending
// itself.
INSTANTIATE_TEST_SUITE_P(
    Lines, HeaderLineProblems,
    ::testing::Values(LineCase{"Object", "{\"dataSize\":1}\r\n", HeaderLineProblem::None},
                      LineCase{"NoCrLf", "{\"dataSize\":1}", HeaderLineProblem::NotEndedByCRLF},
                      LineCase{"LfOnly", "{\"dataSize\":1}\n", HeaderLineProblem::NotEndedByCRLF},
                      LineCase{"CrOnly", "\r", HeaderLineProblem::NotEndedByCRLF},
                      LineCase{"BrokenJson", "{\"dataSize\":\r\n", HeaderLineProblem::NotJson},
                      LineCase{"Array", "[1,2]\r\n", HeaderLineProblem::NotAnObject},
                      LineCase{"Number", "7\r\n", HeaderLineProblem::NotAnObject}),
    [](const ::testing::TestParamInfo<LineCase>& row) { return std::string(row.param.name); });

TEST(FrameHeaderTest, TheFieldsTheReaderDecidesByAreTakenOutOnceAndOnlyAsIntegers) {
    const ParsedHeaderLine video =
        parseHeaderLine(R"({"dataSize":6,"dataType":"videoFrame","width":2,"height":2,"x":[1]})"
                        "\r\n");
    ASSERT_EQ(video.problem, HeaderLineProblem::None);
    EXPECT_EQ(video.header.kind, FrameKind::Video);
    EXPECT_EQ(video.header.dataSize, 6);
    EXPECT_EQ(video.header.width, 2);
    EXPECT_EQ(video.header.height, 2);
    EXPECT_TRUE(video.header.entries["x"].isArray()) << "every entry stays for the app";

    const ParsedHeaderLine audio =
        parseHeaderLine(R"({"dataSize":"6 bytes","dataType":"audioAppFrame","width":2.5,"height":"4"})"
                        "\r\n");
    EXPECT_EQ(audio.header.kind, FrameKind::Audio);
    EXPECT_FALSE(audio.header.dataSize) << "words are no size";
    EXPECT_EQ(audio.header.height, 4) << "digits written as text count, as everywhere a number is read";
    EXPECT_FALSE(audio.header.width) << "a fraction is no side";

    // An unknown type name, a type that is not a string and a missing type all fall to Other.
    for (std::string_view other : {R"({"dataType":"keepalive"})", R"({"dataType":7})", "{}"})
        EXPECT_EQ(parseHeaderLine(std::string(other) + "\r\n").header.kind, FrameKind::Other) << other;
}

}  // namespace
}  // namespace ky::test
