// The command-line parser the demo programs and the benchmarks share: values, flags, optional values,
// forwarding, and every kind of malformed input.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tools/CommandLine.h"

namespace {

using ky::tools::CommandLine;
using ky::tools::FrameSize;

// Covers the three shapes of option: a required value, a flag with an empty value text, and an
// optional value marked by a square bracket. Each case builds a fresh parser, because stored
// values and the first error stay in the object.
CommandLine makeCommandLine() {
    return CommandLine("prog", "test",
                       {{"--pattern", "WxH", ""},
                        {"--target", "WxH", ""},
                        {"--frame-rate", "N", ""},
                        {"--frames", "N", ""},
                        {"--debug", "", ""},
                        {"--app-group", "NAME", ""},
                        {"--x11", "[DISPLAY]", ""}});
}

// Puts a program name in front, since CommandLine::parse() starts reading at index 1.
bool parse(CommandLine& cl, std::vector<const char*> args) {
    args.insert(args.begin(), "prog");
    return cl.parse(static_cast<int>(args.size()), args.data());
}

TEST(CommandLine, ParsesValuesFlagsAndForwards) {
    CommandLine cl = makeCommandLine();
    ASSERT_TRUE(parse(cl, {"--pattern", "320x240", "--frame-rate=12.5", "--debug", "--target", "540x0",
                           "--frames", "18446744073709551615", "--x11", "--app-group", "g"}));
    EXPECT_EQ(cl.size("--pattern", {1, 1}), (FrameSize{320, 240}));
    // Height 0 passes only because allowZero is set; without it the getter would return the
    // fallback and record an error.
    EXPECT_EQ(cl.size("--target", {}, /*allowZero=*/true), (FrameSize{540, 0}));
    EXPECT_EQ(cl.number("--frame-rate", 30, 0, 1000), 12.5);
    // The argument is 2^64 - 1, the largest value the type holds, so the very top of the range has
    // to parse without counting as overflow.
    EXPECT_EQ(cl.count("--frames", 7, 2, UINT64_MAX), UINT64_MAX);
    EXPECT_TRUE(cl.has("--debug"));
    EXPECT_EQ(cl.text("--x11", "unset"), "");  // an optional value left out: the next argument is an option
    EXPECT_EQ(cl.text("--app-group", "group.x"), "g");
    EXPECT_TRUE(cl.ok());
    EXPECT_FALSE(cl.helpRequested());
    // The result follows the order of the names asked for, not that of the command line. The
    // --frame-rate=12.5 form comes out as two arguments, and --x11, whose stored value is empty,
    // as its bare name.
    EXPECT_EQ(cl.forward({"--debug", "--frame-rate", "--x11", "--target"}),
              (std::vector<std::string>{"--debug", "--frame-rate", "12.5", "--x11", "--target", "540x0"}));
}

// An option that was not given has no stored entry, so each getter returns its fallback without
// recording an error, and forward() skips the name.
TEST(CommandLine, FallsBackForWhatIsNotGiven) {
    CommandLine cl = makeCommandLine();
    ASSERT_TRUE(parse(cl, {}));
    EXPECT_EQ(cl.size("--pattern", {7, 9}), (FrameSize{7, 9}));
    EXPECT_EQ(cl.number("--frame-rate", 30, 0, 1000), 30);
    EXPECT_EQ(cl.count("--frames", 100, 2, 1000), 100u);
    EXPECT_EQ(cl.text("--app-group", "group.x"), "group.x");
    EXPECT_FALSE(cl.has("--debug"));
    EXPECT_TRUE(cl.forward({"--debug", "--frames"}).empty());
    EXPECT_TRUE(cl.ok());
}

TEST(CommandLine, RefusesMalformedInput) {
    // These fail in parse() itself: an unknown name, a missing value, a value given to a flag, a
    // bare word and an option with a single dash.
    const std::vector<std::vector<const char*>> bad = {
        {"--nope"}, {"--pattern"}, {"--debug=1"}, {"stray"}, {"-p", "1x1"},
    };
    for (const auto& args : bad) {
        CommandLine cl = makeCommandLine();
        EXPECT_FALSE(parse(cl, args)) << args[0];
        EXPECT_FALSE(cl.error().empty());
    }
    // These get through parse(), which stores values as plain text, and fail only when a typed
    // getter converts them.
    const std::vector<std::pair<const char*, const char*>> badValues = {
        {"--pattern", "320"},
        {"--pattern", "0x240"},
        {"--pattern", "x240"},
        {"--pattern", "320x240x1"},
        {"--pattern", "99999x2"},
        {"--target", "-2x4"},
        {"--frame-rate", "fast"},
        {"--frame-rate", "2000"},
        {"--frame-rate", ""},
        {"--frame-rate", "nan"},
        {"--frames", "1"},
        {"--frames", "1001"},
        {"--frames", "2.5"},
        {"--frames", "-3"},
        {"--frames", "12 "},
        {"--frames", ""},
        {"--frames", "99999999999999999999"},
    };
    for (const auto& [name, value] : badValues) {
        CommandLine cl = makeCommandLine();
        // The value is a separate argument here. A required value is taken whatever it starts
        // with, so "-2x4" and "-3" reach the getters instead of being refused as unknown options.
        ASSERT_TRUE(parse(cl, {name, value}));
        // Each typed getter runs for each row, but only the one whose option was given finds an
        // entry and records an error.
        cl.size("--pattern", {1, 1});
        cl.size("--target", {}, true);
        cl.number("--frame-rate", 30, 0, 1000);
        // Holds for each row: either --frames was not given or its value is refused, and both give
        // 100.
        EXPECT_EQ(cl.count("--frames", 100, 2, 1000), 100u) << value;  // a bad value gives the fallback
        EXPECT_FALSE(cl.ok()) << name << " " << value;
        EXPECT_NE(cl.error().find(name), std::string::npos) << cl.error();
    }
    CommandLine help = makeCommandLine();
    // Asking for help is a successful parse; the caller has to check helpRequested() afterwards.
    ASSERT_TRUE(parse(help, {"--help"}));
    EXPECT_TRUE(help.helpRequested());
    EXPECT_NE(help.usage().find("--pattern WxH"), std::string::npos);
}

TEST(CommandLineTest, AProgramEndsWith2OnABadLineWith0OnHelpAndGoesOnOtherwise) {
    const struct {
        std::vector<const char*> args;
        std::optional<int> exitCode;
    } cases[] = {{{"prog", "--bogus"}, 2}, {{"prog", "--help"}, 0}, {{"prog", "--debug"}, std::nullopt}};
    for (const auto& c : cases) {
        CommandLine cl = makeCommandLine();
        // The arguments carry their own program name here, because this call goes round the
        // parse() helper that adds one.
        EXPECT_EQ(cl.parseOrExitCode(static_cast<int>(c.args.size()), c.args.data()), c.exitCode)
            << c.args[1];
    }
}

}  // namespace
