#pragma once
// ky::ConditionVariable: a std::condition_variable that waits on a ky::Mutex the caller holds, which the
// analysis checks. It has no predicate form: the analysis cannot see that a predicate runs under the lock,
// so a waiter loops, `while (!ready) signal.wait(mutex);`, reading guarded fields where they are checked.

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "RURedOvarazEda/Core/KYMutex.h"

namespace ky {

class ConditionVariable {
public:
    /// Lets go of `mutex` until notified (or woken spuriously) and takes it again before returning.
    void wait(Mutex& mutex) KY_REQUIRES(mutex) {
        std::unique_lock<std::mutex> held(mutex.mutex_, std::adopt_lock);
        signal_.wait(held);
        held.release();  // still held: the caller's lock releases it
    }

    /// wait, ending at `deadline` at the latest.
    template <typename Clock, typename Duration>
    void waitUntil(Mutex& mutex, const std::chrono::time_point<Clock, Duration>& deadline)
        KY_REQUIRES(mutex) {
        std::unique_lock<std::mutex> held(mutex.mutex_, std::adopt_lock);
        signal_.wait_until(held, deadline);
        held.release();
    }

    void notifyOne() noexcept { signal_.notify_one(); }
    void notifyAll() noexcept { signal_.notify_all(); }

private:
    std::condition_variable signal_;
};

}  // namespace ky
