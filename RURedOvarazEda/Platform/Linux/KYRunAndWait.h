#pragma once
// Runs a closure on another thread through `post` and waits until it has run: the blocking half of a
// serial queue's sync, shared by the thread queue and the asio loop.

#include <condition_variable>
#include <exception>
#include <mutex>

namespace ky {

template <typename Post, typename Work>
void runAndWait(Post&& post, Work& work) {
    std::mutex doneMutex;
    std::condition_variable doneSignal;
    bool done = false;
    std::exception_ptr failure;
    post([&] {
        // What `work` throws is the caller's, as it would be were the work run inline.
        try {
            work();
        } catch (...) {
            failure = std::current_exception();
        }
        // Signalled under the lock: the waiter cannot return and destroy these before it is done.
        std::lock_guard lock(doneMutex);
        done = true;
        doneSignal.notify_one();
    });
    std::unique_lock lock(doneMutex);
    doneSignal.wait(lock, [&] { return done; });
    if (failure) std::rethrow_exception(failure);
}

}  // namespace ky
