#pragma once
// ky::LogThrottle: lets a burst of log lines through per interval and counts the ones it holds back
// after that, so that a stranger who can cause a line at will (a connection refused, crowded out) can
// neither fill the app's log nor slow the queue that writes it. One owner, one queue.

#include <cstdint>
#include <optional>

namespace ky {

class LogThrottle {
public:
    /// How many lines an interval lets through, and the interval in seconds.
    static constexpr std::uint32_t kBurst = 8;
    static constexpr double kInterval = 1.0;

    /// At `now` (seconds of a monotonic clock): nothing when this line is held back; otherwise how many
    /// were held back since the last line that got through.
    std::optional<std::uint64_t> admit(double now);

private:
    std::optional<double> intervalStart_;
    std::uint32_t written_ = 0;  // in the current interval
    std::uint64_t heldBack_ = 0;
};

}  // namespace ky
