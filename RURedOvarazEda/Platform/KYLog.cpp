/*
 * Cuts printf directives out of a format string, renders one number under each, and passes
 * finished lines to the current platform's sink. The header's format templates loop over
 * nextDirective and hand each directive to an append function, which rebuilds it to match the
 * widened argument before snprintf sees it.
 */
#include "RURedOvarazEda/Platform/KYLog.h"

#include <algorithm>
#include <cstdio>

#include "RURedOvarazEda/Platform/KYPlatform.h"

namespace ky::log_detail {

void emit(const std::string& line) {
    Platform::current().log().write(line);
}

// Returns 0 for a '%' that ends the text or never reaches a conversion letter, so the caller
// copies the remainder literally.
std::size_t nextDirective(std::string_view f, std::size_t from, std::size_t& start) {
    std::size_t p = f.find('%', from);
    if (p == std::string_view::npos || p + 1 >= f.size()) return 0;
    start = p;
    std::size_t i = p + 1;
    if (f[i] == '%') return 2;
    // flags, width, precision, length modifiers, then the conversion letter
    while (i < f.size() && std::string_view("-+ #0123456789.*hlLqjzt").find(f[i]) != std::string_view::npos)
        ++i;
    // For "%5ld" at p = 0 the scan stops at i = 3, giving length 4.
    return i < f.size() ? i + 1 - p : 0;
}

namespace {

// The directive's flags, width and precision with `length` and `conversion` in place of its own.
std::string rebuild(std::string_view directive, std::string_view length, char conversion) {
    // '*' is dropped because no width argument is passed; "%-5ld" with "ll" and 'd' becomes
    // "%-5lld".
    std::string out;
    for (char c : directive.substr(0, directive.size() - 1))
        if (std::string_view("hlLqjzt*").find(c) == std::string_view::npos) out += c;
    out += length;
    out += conversion;
    return out;
}

template <typename T>
void appendFormatted(std::string& out, const std::string& fmt, T value) {
    char buf[512];
    int n = std::snprintf(buf, sizeof buf, fmt.c_str(), value);
    // snprintf returns the length it wanted, so longer output is cut to 511 characters; an error
    // appends nothing.
    if (n > 0) out.append(buf, std::min(static_cast<std::size_t>(n), sizeof buf - 1));
}

char integerConversion(char c) {
    return std::string_view("dicxXo").find(c) != std::string_view::npos ? c : 'd';
}

}  // namespace

void appendInteger(std::string& out, std::string_view directive, long long value) {
    char c = integerConversion(directive.back());
    // "%c" takes an int, so it gets no "ll".
    if (c == 'c') return appendFormatted(out, rebuild(directive, "", 'c'), static_cast<int>(value));
    appendFormatted(out, rebuild(directive, "ll", c), value);
}

void appendUnsigned(std::string& out, std::string_view directive, unsigned long long value) {
    char c = directive.back() == 'u' ? 'u' : integerConversion(directive.back());
    appendFormatted(out, rebuild(directive, "ll", c), value);
}

void appendFloating(std::string& out, std::string_view directive, double value) {
    char c = std::string_view("fFeEgGaA").find(directive.back()) != std::string_view::npos ? directive.back()
                                                                                           : 'g';
    appendFormatted(out, rebuild(directive, "", c), value);
}

}  // namespace ky::log_detail
