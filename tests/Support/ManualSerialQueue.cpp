#include "Support/ManualSerialQueue.h"

namespace ky::test {

void ManualSerialQueue::sync(const std::function<void()>& work) {
    ++running_;
    work();
    --running_;
}

std::size_t ManualSerialQueue::runAll() {
    std::size_t ran = 0;
    while (!pending_.empty()) {
        auto next = std::move(pending_.front());
        pending_.pop_front();
        sync(next);
        ++ran;
    }
    return ran;
}

}  // namespace ky::test
