#pragma once
// ky::CallGate: lets an observer registry promise "no call after removal returns". The delivery thread
// marks the entry it is calling; a removal on another thread waits until that call has returned. The
// gate's mutex is the registry's: it guards the registry's entries as it guards the gate's mark. Used
// from the registry's delivery thread and any caller's thread.

#include <cstdint>
#include <functional>
#include <thread>

#include "RURedOvarazEda/Core/KYConditionVariable.h"
#include "RURedOvarazEda/Core/KYMutex.h"

namespace ky {

class CallGate {
public:
    using Id = std::uint64_t;  // 0 is never an entry

    Mutex mutex;

    /// With `id` still registered: runs `call` with the mutex released, marked as calling `id`, and
    /// takes the mutex again before returning.
    template <typename F>
    void call(Id id, F&& call) KY_REQUIRES(mutex) {
        calling_ = id;
        caller_ = std::this_thread::get_id();
        {
            MutexUnlock unlocked(mutex);
            std::forward<F>(call)();
        }
        calling_ = 0;
        done_.notifyAll();
    }

    /// After the entries that `removed` matches were unregistered: waits until a call of one of them
    /// under way on another thread has returned. Inside that very call it returns at once.
    void waitOut(const std::function<bool(Id)>& removed) KY_REQUIRES(mutex);

private:
    ConditionVariable done_;
    Id calling_ KY_GUARDED_BY(mutex) = 0;
    std::thread::id caller_ KY_GUARDED_BY(mutex);
};

}  // namespace ky
