#pragma once
// Runs a closure on another thread through `post` and waits until it has run: the blocking half of a
// serial queue's sync, shared by the thread queue and the asio loop.

#include <exception>

#include "RURedOvarazEda/Core/KYConditionVariable.h"
#include "RURedOvarazEda/Core/KYMutex.h"

namespace ky {

template <typename Post, typename Work>
void runAndWait(Post&& post, Work& work) {
    // What the posted closure hands back to the waiter.
    struct {
        Mutex mutex;
        ConditionVariable signal;
        bool done KY_GUARDED_BY(mutex) = false;
        std::exception_ptr failure KY_GUARDED_BY(mutex);
    } outcome;
    post([&] {
        // What `work` throws is the caller's, as it would be were the work run inline.
        std::exception_ptr failure;
        try {
            work();
        } catch (...) {
            failure = std::current_exception();
        }
        // Signalled under the lock: the waiter cannot return and destroy these before it is done.
        MutexLock lock(outcome.mutex);
        outcome.failure = std::move(failure);
        outcome.done = true;
        outcome.signal.notifyOne();
    });
    MutexLock lock(outcome.mutex);
    while (!outcome.done) outcome.signal.wait(outcome.mutex);
    if (outcome.failure) std::rethrow_exception(outcome.failure);
}

}  // namespace ky
