/*
 * Builds one stamped log line entirely in local buffers and hands it to stderr in a single call,
 * so no state is shared between calls.
 */
#include "RURedOvarazEda/Platform/Linux/KYStderrLogSink.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>

extern char* program_invocation_short_name;

namespace ky {

void StderrLogSink::write(std::string_view line) {
    auto now = std::chrono::system_clock::now();
    std::time_t secs = std::chrono::system_clock::to_time_t(now);
    // The part of the second that strftime cannot print: 1700000000007 ms since the epoch leaves
    // 7, which %03ld pads to ".007".
    long millis = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
    std::tm local{};
    localtime_r(&secs, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);

    std::string out;
    out.reserve(line.size() + 80);
    char prefix[160];
    // snprintf cuts a prefix longer than 159 characters, so a long process name cannot overrun the
    // buffer.
    std::snprintf(prefix, sizeof prefix, "%s.%03ld %s[%d:%ld] ", stamp, millis, program_invocation_short_name,
                  static_cast<int>(getpid()), static_cast<long>(syscall(SYS_gettid)));
    out += prefix;
    out += line;
    out += '\n';
    // One write per line, so lines of different threads never interleave.
    std::fwrite(out.data(), 1, out.size(), stderr);
}

}  // namespace ky
