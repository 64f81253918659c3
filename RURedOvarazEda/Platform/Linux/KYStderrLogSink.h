#pragma once
// NSLog on Linux: one line to stderr with an NSLog-like prefix (local time, process name, pid:tid).

#include "RURedOvarazEda/Platform/KYLogSink.h"

namespace ky {

class StderrLogSink final : public LogSink {
public:
    void write(std::string_view line) override;
};

}  // namespace ky
