#pragma once
// ky::LogSink: where the library's log lines go (NSLog). Called from any thread, one line per call.

#include <string_view>

#include "RURedOvarazEda/KYExport.h"

namespace ky {

class KY_EXPORT LogSink {
public:
    virtual ~LogSink() = default;
    /// One formatted line, without a trailing newline.
    virtual void write(std::string_view line) = 0;
};

}  // namespace ky
