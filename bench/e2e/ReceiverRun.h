#pragma once
// What the receiver reports for one run, sent from the host to the broadcaster as one line.

#include <cstdint>
#include <string>
#include <vector>

#include "e2e/Usage.h"

namespace ky::e2e {

struct ReceiverRun {
    std::uint64_t frames = 0;
    std::uint64_t wrongSize = 0;
    Usage used;  // from the first delivery to the last
    std::vector<double> latenciesMs;

    std::string encode() const;
    static ReceiverRun decode(const std::string& line);
    /// Per frame after the first (`used` starts at the first delivery).
    double perFrame(std::int64_t total) const;
    double cpuPerFrameMs() const { return perFrame(used.cpuNs) / 1e6; }
};

}  // namespace ky::e2e
