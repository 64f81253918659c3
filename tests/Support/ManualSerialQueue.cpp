/*
 * A serial queue without a thread or a real clock: work waits until the test calls runAll() or
 * advance(), so its order is repeatable. Delayed work is kept by due time and joins the pending
 * work once the queue's own time reaches it.
 */
#include "Support/ManualSerialQueue.h"

#include <algorithm>

namespace ky::test {

void ManualSerialQueue::asyncAfter(double seconds, std::function<void()> work) {
    // Written as a negation so that NaN, like zero and negative delays, goes straight to the
    // pending work.
    if (!(seconds > 0)) return async(std::move(work));
    delayed_.emplace(now_ + seconds, std::move(work));
}

void ManualSerialQueue::sync(const std::function<void()>& work) {
    ++running_;
    work();
    --running_;
}

bool ManualSerialQueue::runIfIdle(const std::function<void()>& work) {
    const bool due = !delayed_.empty() && delayed_.begin()->first <= now_;
    // Work runs at once only if it would overtake nothing: none running, none pending, none
    // delayed and already due.
    if (!work || running_ > 0 || !pending_.empty() || due) return false;
    ++running_;
    try {
        work();
    } catch (...) {
        // Dropped, as the real queue drops it (which also logs it).
    }
    --running_;
    return true;
}

std::size_t ManualSerialQueue::runAll() {
    std::size_t ran = 0;
    for (;;) {
        // Due closures join behind those queued before, as on a real queue.
        auto due = delayed_.upper_bound(now_);
        for (auto it = delayed_.begin(); it != due; ++it) pending_.push_back(std::move(it->second));
        delayed_.erase(delayed_.begin(), due);
        if (pending_.empty()) return ran;
        // Taken off the queue before it runs, since the work may itself queue more.
        auto next = std::move(pending_.front());
        pending_.pop_front();
        sync(next);
        ++ran;
    }
}

std::size_t ManualSerialQueue::advance(double seconds) {
    const double until = now_ + std::max(seconds, 0.0);
    std::size_t ran = runAll();
    while (!delayed_.empty() && delayed_.begin()->first <= until) {
        // Time moves from one due moment to the next, so work that re-arms itself by 1 s runs
        // three times in advance(3), at 1, 2 and 3.
        now_ = delayed_.begin()->first;
        ran += runAll();
    }
    now_ = until;
    return ran + runAll();
}

}  // namespace ky::test
