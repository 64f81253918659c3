#pragma once
// KYScreenShareHostOptions: how the app configures the host. The app may change `enableDebug` and
// `delegate` from any thread at any time; the host reads them at each use.

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "RURedOvarazEda/Host/KYScreenShareHostDelegate.h"

class KYScreenShareHostOptions {
public:
    /// The app group whose shared settings both processes use; none by default. A copy of what is set.
    std::optional<std::string> appGroup;
    /// Listen on the fixed debug port 8982 instead of a port the system chooses, and take headers
    /// without the broadcast's token (the debug broadcaster dials without reading the settings).
    std::atomic<bool> enableDebug{false};
    /// Receiver of every callback, held weakly: the app keeps it alive.
    std::atomic<std::weak_ptr<KYScreenShareHostDelegate>> delegate;
};
