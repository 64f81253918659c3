#pragma once
// KYScreenShareHostOptions: how the app configures the host. The host keeps the very object it was given
// and reads the app group once, at setup; enableDebug and the delegate it reads at each use, so those two
// are accessors the app may call from any thread at any time, and a change acts on what comes next.

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "RURedOvarazEda/Core/KYLockedSharedPtr.h"
#include "RURedOvarazEda/Host/KYScreenShareHostDelegate.h"

class KYScreenShareHostOptions {
public:
    /// The app group whose shared settings both processes use; none by default. A copy of what is set.
    std::optional<std::string> appGroup;

    /// Offer the shared-memory transport beside TCP, where the platform has it and an app group is set:
    /// a broadcaster that speaks it sends its frames through shared memory instead of loopback TCP.
    /// Read when the host starts listening; off unless asked for, so TCP stays what a host speaks.
    bool offerSharedMemory = false;
    /// How many frames the app's consumers may hold at once over shared memory (its delegate, and an
    /// encoder or queue the frames go on to): the broadcaster's ring gets that many slots and two more,
    /// 4 to 16, so that a frame finds a free slot while those are held. Published with the address.
    int sharedMemoryFramesHeld = 2;

    /// Listen on the fixed debug port 8982 instead of a port the system chooses, and take headers
    /// without the broadcast's token (the debug broadcaster dials without reading the settings).
    bool enableDebug() const { return enableDebug_.load(std::memory_order_relaxed); }
    void setEnableDebug(bool enableDebug) { enableDebug_.store(enableDebug, std::memory_order_relaxed); }

    /// Receiver of every callback, held weakly: the app keeps it alive. Null once it is gone.
    std::shared_ptr<KYScreenShareHostDelegate> delegate() const { return delegate_.load(); }
    void setDelegate(std::weak_ptr<KYScreenShareHostDelegate> delegate) {
        delegate_.store(std::move(delegate));
    }

private:
    std::atomic<bool> enableDebug_{false};
    ky::LockedWeakPtr<KYScreenShareHostDelegate> delegate_;
};
