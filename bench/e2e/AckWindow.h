#pragma once
// The host's acknowledgements, one byte a frame on a pipe: the sender keeps at most `window` frames in
// flight.

#include <cstdint>

namespace ky::e2e {

class AckWindow {
public:
    AckWindow(int fd, std::uint64_t window) : fd_(fd), window_(window) {}
    /// Waits until one more frame may be sent, and counts it sent.
    void beforeSend();
    /// Waits until every frame sent is acknowledged.
    void drain();

private:
    void take();

    int fd_;
    std::uint64_t window_;
    std::uint64_t sent_ = 0, acked_ = 0;
};

}  // namespace ky::e2e
