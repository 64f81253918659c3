#pragma once
// The host's tally of one run's deliveries, from whichever threads deliver: each frame is touched as a
// consumer reads it, timed against its conversion, and acknowledged on the ack pipe.

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "e2e/ReceiverRun.h"
#include "e2e/Usage.h"

namespace ky::e2e {

class Deliveries {
public:
    void begin(std::uint64_t expected, std::size_t payloadSize, int ackFd);
    /// A frame has arrived whole at reader `by`; `timestampMs` is its conversion's time.
    void frame(const std::uint8_t* bytes, std::size_t size, double timestampMs, Receiver by);
    /// Waits, bounded, until the expected frames are in.
    ReceiverRun finish();

private:
    std::mutex mutex_;
    std::condition_variable finished_;
    std::uint64_t expected_ = 0;
    std::size_t payloadSize_ = 0;
    int ackFd_ = -1;
    ReceiverRun run_;
    Usage first_, last_;      // at the run's first delivery and at its latest
    std::uint32_t sink_ = 0;  // what touching the frames read, so that the reads are kept
};

}  // namespace ky::e2e
