#pragma once
// CommandLine: a program's options (the demo programs', the benchmarks'), "--name value", "--name=value"
// or a bare "--flag"; an option whose value is optional takes the next argument unless that is another
// option. Values are read with typed getters that remember the first malformed one, so a program reads
// everything, then checks ok() once. One thread.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ky::tools {

struct FrameSize {
    int width = 0;
    int height = 0;
    bool operator==(const FrameSize&) const = default;
};

class CommandLine {
public:
    struct Option {
        std::string name;   // with the leading "--"
        std::string value;  // what the value means ("WxH", "FILE"); empty for a flag; "[NAME]": optional
        std::string help;
    };

    CommandLine(std::string program, std::string summary, std::vector<Option> options);

    /// Parses argv[1..]. False on an unknown option, a missing value or a stray argument (error() says
    /// which); "--help" parses and sets helpRequested().
    bool parse(int argc, const char* const* argv);
    bool helpRequested() const { return has("--help"); }
    /// parse() as a program's first step: on a bad command line the error and the usage go to stderr and
    /// the result is 2; on "--help" the usage goes to stdout and the result is 0; otherwise none, and the
    /// program goes on.
    std::optional<int> parseOrExitCode(int argc, const char* const* argv);
    std::string usage() const;

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }

    bool has(std::string_view name) const { return values_.find(name) != values_.end(); }
    std::string text(std::string_view name, std::string fallback) const;
    /// A decimal number within [low, high].
    double number(std::string_view name, double fallback, double low, double high);
    /// A whole decimal number within [low, high].
    std::uint64_t count(std::string_view name, std::uint64_t fallback, std::uint64_t low, std::uint64_t high);
    /// "WxH" with both sides in [1, 16384], or in [0, 16384] when `allowZero` (a side of 0: not given).
    FrameSize size(std::string_view name, FrameSize fallback, bool allowZero = false);

    /// The options among `names` that were given, as arguments to hand to another program.
    std::vector<std::string> forward(const std::vector<std::string>& names) const;

private:
    const Option* find(std::string_view name) const;
    void fail(std::string message);

    std::string program_;
    std::string summary_;
    std::vector<Option> options_;
    std::map<std::string, std::string, std::less<>> values_;
    std::string error_;
};

/// "WxH" into a size; false when malformed.
bool parseFrameSize(std::string_view text, FrameSize& out);

}  // namespace ky::tools
