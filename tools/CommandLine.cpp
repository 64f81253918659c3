/*
 * Matches arguments against a table of options and stores their values as text by name; typed
 * getters convert and range-check that text when asked. parse() stops at the first argument it
 * cannot accept, while a getter that meets a bad value records an error and returns the fallback.
 * A caller therefore reads its options first and checks for an error afterwards.
 */
#include "tools/CommandLine.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace ky::tools {

namespace {
// Needs a non-empty value text, since front() on an empty string is undefined; both callers rule
// out flags first.
bool valueIsOptional(const CommandLine::Option& option) {
    return option.value.front() == '[';
}
}  // namespace

// Leaves out untouched on failure. Zero and negative sides are accepted here and judged by size().
// The split is at the first x, so "320x240x1" fails because "240x1" is not wholly a number.
bool parseFrameSize(std::string_view text, FrameSize& out) {
    const std::size_t x = text.find('x');
    if (x == std::string_view::npos) return false;
    auto side = [](std::string_view s, int& v) {
        auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
        return !s.empty() && ec == std::errc() && end == s.data() + s.size();
    };
    FrameSize size;
    if (!side(text.substr(0, x), size.width) || !side(text.substr(x + 1), size.height)) return false;
    out = size;
    return true;
}

CommandLine::CommandLine(std::string program, std::string summary, std::vector<Option> options)
    : program_(std::move(program)), summary_(std::move(summary)), options_(std::move(options)) {
    // Added to the table so that --help passes the same lookup as the caller's options and shows
    // up in usage().
    options_.push_back({"--help", "", "show this text"});
}

const CommandLine::Option* CommandLine::find(std::string_view name) const {
    for (const auto& option : options_)
        if (option.name == name) return &option;
    return nullptr;
}

void CommandLine::fail(std::string message) {
    // The first error is kept, so reading more options after a bad one does not change the
    // message.
    if (error_.empty()) error_ = std::move(message);
}

bool CommandLine::parse(int argc, const char* const* argv) {
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        std::string_view name = arg, value;
        bool inlineValue = false;
        // Only an argument starting with -- is split, and at its first =, so a further = stays in
        // the value: "--app-group=a=b" stores "a=b".
        if (std::size_t eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string_view::npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
            inlineValue = true;
        }
        const Option* option = find(name);
        if (!option) {
            fail("unknown option " + std::string(arg));
            return false;
        }
        if (option->value.empty()) {
            if (inlineValue) {
                fail(std::string(name) + " takes no value");
                return false;
            }
        } else if (!inlineValue && valueIsOptional(*option)) {
            // An optional value is taken from the next argument unless that starts with --. In
            // "--x11 --app-group g" the value stays empty and --app-group is read as an option on
            // the next turn.
            if (i + 1 < argc && std::string_view(argv[i + 1]).rfind("--", 0) != 0) value = argv[++i];
        } else if (!inlineValue) {
            if (i + 1 >= argc) {
                fail(std::string(name) + " needs a value (" + option->value + ")");
                return false;
            }
            // A required value is taken even if it starts with --, so "--app-group --debug" stores
            // "--debug" as the name.
            value = argv[++i];
        }
        // A repeated option overwrites its earlier value. A flag is stored with empty text, so
        // that having an entry is what marks it as given.
        values_[std::string(name)] = std::string(value);
    }
    return true;
}

std::optional<int> CommandLine::parseOrExitCode(int argc, const char* const* argv) {
    if (!parse(argc, argv)) {
        // Usage goes to stderr after an error but to stdout when asked for, so requested help can
        // be piped.
        std::fprintf(stderr, "%s: %s\n\n%s", program_.c_str(), error_.c_str(), usage().c_str());
        return 2;
    }
    if (helpRequested()) {
        std::fputs(usage().c_str(), stdout);
        return 0;
    }
    return std::nullopt;
}

std::string CommandLine::usage() const {
    std::string out = "usage: " + program_ + " [options]\n" + summary_ + "\n\noptions:\n";
    for (const auto& option : options_) {
        std::string left = "  " + option.name + (option.value.empty() ? "" : " " + option.value);
        // Pads short entries to 26 columns so the help texts line up; a longer entry is not cut
        // and pushes its help to the right.
        if (left.size() < 26) left.resize(26, ' ');
        out += left + " " + option.help + "\n";
    }
    return out;
}

std::string CommandLine::text(std::string_view name, std::string fallback) const {
    auto it = values_.find(name);
    // An option given with an empty value returns that empty text, not the fallback.
    return it == values_.end() ? fallback : it->second;
}

double CommandLine::number(std::string_view name, double fallback, double low, double high) {
    auto it = values_.find(name);
    if (it == values_.end()) return fallback;
    const std::string& s = it->second;
    char* end = nullptr;
    const double v = std::strtod(s.c_str(), &end);
    // strtod stops at the first character it cannot use, so anything but the terminator at end
    // means trailing text. It also accepts "nan" and "inf", which isfinite refuses; a NaN would
    // slip through both range comparisons.
    if (s.empty() || *end != '\0' || !std::isfinite(v) || v < low || v > high) {
        fail(std::string(name) + ": expected a number from " + std::to_string(low) + " to " +
             std::to_string(high) + ", got \"" + s + "\"");
        return fallback;
    }
    return v;
}

std::uint64_t CommandLine::count(std::string_view name, std::uint64_t fallback, std::uint64_t low,
                                 std::uint64_t high) {
    auto it = values_.find(name);
    if (it == values_.end()) return fallback;
    const std::string& s = it->second;
    std::uint64_t v = 0;
    // For an unsigned type from_chars takes no minus sign, and it reports overflow, so "-3" and
    // "99999999999999999999" are refused instead of wrapping round.
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc() || end != s.data() + s.size() || v < low || v > high) {
        fail(std::string(name) + ": expected a whole number from " + std::to_string(low) + " to " +
             std::to_string(high) + ", got \"" + s + "\"");
        return fallback;
    }
    return v;
}

FrameSize CommandLine::size(std::string_view name, FrameSize fallback, bool allowZero) {
    auto it = values_.find(name);
    if (it == values_.end()) return fallback;
    FrameSize v;
    // Each side may be at most 16384. "540x0" passes only with allowZero, and a negative side is
    // refused either way.
    if (!parseFrameSize(it->second, v) || v.width < 0 || v.height < 0 || v.width > 16384 ||
        v.height > 16384 || (!allowZero && (v.width == 0 || v.height == 0))) {
        fail(std::string(name) + ": expected WxH, got \"" + it->second + "\"");
        return fallback;
    }
    return v;
}

std::vector<std::string> CommandLine::forward(const std::vector<std::string>& names) const {
    std::vector<std::string> out;
    for (const auto& name : names) {
        auto it = values_.find(name);
        if (it == values_.end()) continue;
        const Option* option = find(name);
        if (option && !option->value.empty() && valueIsOptional(*option)) {
            // Name and value go out as one argument, so a value that starts with -- is not taken
            // for the next option when the result is parsed again.
            out.push_back(it->second.empty() ? name : name + "=" + it->second);
            continue;
        }
        // A flag goes out as one argument and a required value as two: "--target", "540x0".
        out.push_back(name);
        if (option && !option->value.empty()) out.push_back(it->second);
    }
    return out;
}

}  // namespace ky::tools
