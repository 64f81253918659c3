#pragma once
// For fuzz targets: the library's log lines go nowhere. Refused input is logged once per refusal, and a
// fuzzer makes thousands a second; writing each would cost more than the code under test.

#include <memory>
#include <string_view>

#include "RURedOvarazEda/Platform/KYPlatform.h"

namespace ky::fuzz {

/// Installs a platform that discards log lines, once, for the rest of the process.
inline void silenceLog() {
    struct DiscardLog final : LogSink {
        void write(std::string_view) override {}
    };
    static ScopedPlatform* const quiet = [] {
        auto* platform = new ScopedPlatform;  // never removed: the fuzzer runs until the process ends
        (*platform)->logSink = std::make_shared<DiscardLog>();
        return platform;
    }();
    (void)quiet;
}

}  // namespace ky::fuzz
