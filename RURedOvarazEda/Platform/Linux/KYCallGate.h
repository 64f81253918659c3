#pragma once
// ky::CallGate: lets an observer registry promise "no call after removal returns". The delivery thread
// marks the entry it is calling; a removal on another thread waits until that call has returned. Used
// under the registry's own mutex, from the registry's delivery thread and any caller's thread.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace ky {

class CallGate {
public:
    using Id = std::uint64_t;  // 0 is never an entry

    /// With `lock` (the registry's) held and `id` still registered: runs `call` with the lock released,
    /// marked as calling `id`, and takes the lock again before returning.
    template <typename F>
    void call(std::unique_lock<std::mutex>& lock, Id id, F&& call) {
        calling_ = id;
        caller_ = std::this_thread::get_id();
        lock.unlock();
        std::forward<F>(call)();
        lock.lock();
        calling_ = 0;
        done_.notify_all();
    }

    /// With `lock` held, after the entries that `removed` matches were unregistered: waits until a call
    /// of one of them under way on another thread has returned. Inside that very call it returns at once.
    void waitOut(std::unique_lock<std::mutex>& lock, const std::function<bool(Id)>& removed);

private:
    std::condition_variable done_;
    Id calling_ = 0;
    std::thread::id caller_;
};

}  // namespace ky
