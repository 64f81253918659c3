#pragma once
// PlatformTap: counts what the library does with the platform. It puts thin decorators over the services
// in use: the log sink (the frame-rate limiter's drop line is counted instead of printed, one per
// dropped frame would drown everything else) and the socket maker (every message the library writes,
// and every write the socket completes). With a memory allowance it also lowers the resident size the
// memory guard reads by that much: instrumented builds (sanitizers) carry a runtime that alone exceeds
// the guard's limits, which a release extension does not. It also notes the handshake's times: when the
// host answered (its did-start signal, observed from the tap's construction on) and when the connection
// came up. Observing early also makes this process's notification endpoint before the library posts the
// started signal: a notification reaches only processes that observe already, and the sample handler
// registers its own observers only after that post. Counters and times are read from any thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "RURedOvarazEda/Platform/KYPlatform.h"

namespace ky::demo {

struct LibraryCounters {
    std::atomic<std::uint64_t> framesDroppedByFrameRate{0};
    std::atomic<std::uint64_t> messagesIssued{0};   // handed to a socket
    std::atomic<std::uint64_t> messagesWritten{0};  // completed by the socket
    std::atomic<std::uint64_t> bytesWritten{0};
    std::atomic<std::uint64_t> videoMessagesWritten{0};
    std::atomic<std::uint64_t> audioMessagesWritten{0};
};

class PlatformTap {
public:
    /// Installs the decorators for this object's lifetime: make it before the first library call and
    /// keep it until the library is done. `memoryAllowanceBytes` is taken off every memory reading; a
    /// reading that would drop to 0 or below reads 0, as one that cannot be made.
    /// `appGroup`: the broadcast's, whose host's answer is noted.
    explicit PlatformTap(const std::string& appGroup, std::int64_t memoryAllowanceBytes = 0);
    ~PlatformTap();
    PlatformTap(const PlatformTap&) = delete;
    PlatformTap& operator=(const PlatformTap&) = delete;

    const LibraryCounters& counters() const;
    /// True while the newest socket the library made is connected.
    bool connected() const;
    /// Media clock seconds of the host's first did-start signal, and of the first connection made.
    std::optional<double> hostAnsweredAt() const;
    std::optional<double> connectedAt() const;
    /// Messages handed to the newest socket that it has not completed yet.
    std::uint64_t pendingWrites() const;

    struct State;

private:
    std::shared_ptr<State> state_;
    ScopedPlatform scope_;
};

}  // namespace ky::demo
