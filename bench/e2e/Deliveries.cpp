/*
 * Counts and times the frames of a run. begin clears the tally and so must come before the run's
 * first frame, frame adds to it, and finish waits for the expected count and returns a copy; one
 * mutex guards the state they share.
 */
#include "e2e/Deliveries.h"

#include <unistd.h>

#include <chrono>

#include "e2e/Clocks.h"
#include "e2e/Fail.h"

namespace ky::e2e {

namespace {

// One byte of every cache line, as a consumer of the frame reads it.
std::uint32_t touch(const std::uint8_t* bytes, std::size_t size) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < size; i += 64) sum += bytes[i];
    return sum;
}

}  // namespace

void Deliveries::begin(std::uint64_t expected, std::size_t payloadSize, int ackFd) {
    std::lock_guard lock(mutex_);
    expected_ = expected;
    payloadSize_ = payloadSize;
    ackFd_ = ackFd;
    run_ = {};
    first_ = last_ = {};
}

void Deliveries::frame(const std::uint8_t* bytes, std::size_t size, double timestampMs, Receiver by) {
    // Taken before the touch, so latency leaves out the consumer's read; the CPU usage, sampled
    // after it, includes it.
    const double latency = mediaMs() - timestampMs;
    // Wall time, read without a system call: the read neither waits nor sleeps.
    const std::int64_t readStart = nowNs(CLOCK_MONOTONIC);
    const std::uint32_t sum = touch(bytes, size);
    const std::int64_t readNs = nowNs(CLOCK_MONOTONIC) - readStart;
    const Usage now = Usage::now();
    bool done = false;
    int ackFd = -1;
    {
        std::lock_guard lock(mutex_);
        sink_ += sum;
        if (run_.frames == 0) first_ = last_ = now;
        run_.delivered.push_back({by, latency, (now - last_).cpuNs, readNs});
        last_ = now;
        ++run_.frames;
        if (size != payloadSize_) ++run_.wrongSize;
        done = run_.frames == expected_;
        ackFd = ackFd_;
    }
    const char ack = 'a';
    // Written once the frame is counted and the lock released, so a blocking pipe write does not
    // hold up another reader.
    if (ackFd >= 0 && write(ackFd, &ack, 1) != 1) fail("ack write failed");
    if (done) finished_.notify_all();
}

ReceiverRun Deliveries::finish() {
    std::unique_lock lock(mutex_);
    // On a timeout the tally so far is returned, with `frames` short of the expected count.
    finished_.wait_for(lock, std::chrono::seconds(60), [&] { return run_.frames >= expected_; });
    ReceiverRun r = run_;
    r.used = last_ - first_;
    return r;
}

}  // namespace ky::e2e
