#pragma once
// What the receiver reports for one run, sent from the host to the broadcaster as one line.

#include <cstdint>
#include <string>
#include <vector>

#include "e2e/Usage.h"

namespace ky::e2e {

/// Which of the host's readers took a frame: the floor's plain reader, the library's host over TCP, or the
/// library's host over shared memory.
enum class Receiver { Plain, Library, SharedMemory };

/// One frame as it was delivered, in the order of delivery.
struct Delivered {
    Receiver by = Receiver::Plain;
    double latencyMs = 0;     // from its conversion's timestamp to its delivery
    std::int64_t cpuNs = 0;   // the host's CPU since the delivery before it in the run (0 for the first)
    std::int64_t readNs = 0;  // the receiver's own read of the frame, one byte of each cache line
};

struct ReceiverRun {
    std::uint64_t frames = 0;
    std::uint64_t wrongSize = 0;
    Usage used;  // from the first delivery to the last
    std::vector<Delivered> delivered;

    std::string encode() const;
    static ReceiverRun decode(const std::string& line);
    /// Per frame after the first (`used` starts at the first delivery).
    double perFrame(std::int64_t total) const;
    double cpuPerFrameMs() const { return perFrame(used.cpuNs) / 1e6; }
    /// The receiver's read of each frame after the first, the part of cpuPerFrameMs that is the consumer's.
    double readPerFrameMs() const;
};

}  // namespace ky::e2e
