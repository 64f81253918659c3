/*
 * Bounds the sender's lead over the host with two running totals, blocking in poll while their gap
 * is too wide.
 */
#include "e2e/AckWindow.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>

#include "e2e/Fail.h"

namespace ky::e2e {

void AckWindow::beforeSend() {
    while (sent_ - acked_ >= window_) take();
    ++sent_;
}

void AckWindow::drain() {
    while (acked_ < sent_) take();
}

void AckWindow::take() {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 30000) <= 0) fail("frames stopped arriving");
    char acks[256];
    // Asks for no more than is outstanding, so acked_ cannot pass sent_ and the unsigned gap stays
    // valid.
    const ssize_t n = read(fd_, acks, std::min<std::uint64_t>(sizeof acks, sent_ - acked_));
    if (n <= 0) fail("ack pipe closed");
    acked_ += static_cast<std::uint64_t>(n);
}

}  // namespace ky::e2e
