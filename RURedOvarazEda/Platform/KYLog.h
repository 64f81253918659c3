#pragma once
// KYLog(format, args...): printf-style logging with the design's format strings, through the platform's
// LogSink. `%@` prints an object's description (ky::Value, ky::Error, strings, shared pointers to them,
// nullptr as "(null)"); every other conversion goes to snprintf with its own argument. Any thread.

#include <cstddef>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "RURedOvarazEda/Core/KYError.h"
#include "RURedOvarazEda/Core/KYValue.h"
#include "RURedOvarazEda/KYExport.h"

namespace ky {

// Descriptions for %@.
inline std::string describe(const Value& v) {
    return v.description();
}
inline std::string describe(const Error& e) {
    return e.description();
}
inline std::string describe(const std::string& s) {
    return s;
}
inline std::string describe(std::string_view s) {
    return std::string(s);
}
inline std::string describe(const char* s) {
    return s ? s : "(null)";
}
inline std::string describe(std::nullptr_t) {
    return "(null)";
}
template <typename T>
std::string describe(const std::shared_ptr<T>& p) {
    return p ? describe(*p) : "(null)";
}
template <typename T>
std::string describe(const std::optional<T>& o) {
    return o ? describe(*o) : "(null)";
}

namespace log_detail {

KY_EXPORT void emit(const std::string& line);

// Splits off the next conversion directive ("%d", "%lu", "%@", "%%" ...); returns its length, 0 when none.
KY_EXPORT std::size_t nextDirective(std::string_view format, std::size_t from, std::size_t& start);

// snprintf of one number under a directive rebuilt with the right length modifier, so no argument type
// can ever mismatch its conversion.
KY_EXPORT void appendInteger(std::string& out, std::string_view directive, long long value);
KY_EXPORT void appendUnsigned(std::string& out, std::string_view directive, unsigned long long value);
KY_EXPORT void appendFloating(std::string& out, std::string_view directive, double value);

template <typename T>
void appendDirective(std::string& out, std::string_view directive, const T& arg) {
    const char conversion = directive.back();
    using Plain = std::decay_t<T>;
    if constexpr (std::is_same_v<Plain, const char*> || std::is_same_v<Plain, char*>) {
        out += describe(static_cast<const char*>(arg));
    } else if constexpr (std::is_floating_point_v<Plain>) {
        appendFloating(out, directive, static_cast<double>(arg));
    } else if constexpr (std::is_integral_v<Plain> || std::is_enum_v<Plain>) {
        if (conversion == 'f' || conversion == 'g' || conversion == 'e')
            appendFloating(out, directive, static_cast<double>(arg));
        else if (conversion == 'u' || conversion == 'x' || conversion == 'X' || conversion == 'o')
            appendUnsigned(out, directive, static_cast<unsigned long long>(arg));
        else
            appendInteger(out, directive, static_cast<long long>(arg));
    } else if constexpr (std::is_pointer_v<Plain>) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%p", static_cast<const void*>(arg));
        out += buf;
    } else {
        out += describe(arg);  // %@, or a string object given to %s
    }
}

inline void format(std::string& out, std::string_view f, std::size_t pos) {
    std::size_t start = 0;
    while (std::size_t len = nextDirective(f, pos, start)) {
        out.append(f.substr(pos, start - pos));
        out += f.substr(start, len) == "%%" ? "%" : "";
        pos = start + len;
    }
    out.append(f.substr(pos));
}

template <typename First, typename... Rest>
void format(std::string& out, std::string_view f, std::size_t pos, const First& first, const Rest&... rest) {
    std::size_t start = 0;
    while (std::size_t len = nextDirective(f, pos, start)) {
        out.append(f.substr(pos, start - pos));
        std::string_view directive = f.substr(start, len);
        pos = start + len;
        if (directive == "%%") {
            out += '%';
            continue;
        }
        appendDirective(out, directive, first);
        format(out, f, pos, rest...);
        return;
    }
    out.append(f.substr(pos));
}

}  // namespace log_detail

/// The formatted text, without writing it anywhere.
template <typename... Args>
std::string formatLog(std::string_view format, const Args&... args) {
    std::string out;
    log_detail::format(out, format, 0, args...);
    return out;
}

}  // namespace ky

template <typename... Args>
void KYLog(std::string_view format, const Args&... args) {
    ky::log_detail::emit(ky::formatLog(format, args...));
}
