#pragma once
// ky::LockedSharedPtr<T>: a shared_ptr that one thread replaces while others read it; any thread. Readers
// get a copy, so what they hold stays alive and whole however the slot changes. The mutex is held only for
// the copy or swap of the pointer, never while an object is destroyed. (This toolchain's
// std::atomic<std::shared_ptr> releases its loads with relaxed order, which ThreadSanitizer reports as
// the race it formally is.)

#include <memory>
#include <utility>
#include "RURedOvarazEda/Core/KYMutex.h"

namespace ky {

template <typename T>
class LockedSharedPtr {
public:
    std::shared_ptr<T> load() const {
        MutexLock lock(mutex_);
        return ptr_;
    }
    /// Puts `ptr` in the slot and returns what was there, for the caller to release outside the lock.
    std::shared_ptr<T> exchange(std::shared_ptr<T> ptr) {
        MutexLock lock(mutex_);
        ptr_.swap(ptr);
        return ptr;
    }
    /// The previous object, if this was its last reference, goes after the lock is released.
    void store(std::shared_ptr<T> ptr) { exchange(std::move(ptr)); }
    /// Empties the slot if what it holds satisfies `matches` (called under the lock, with a pointer that
    /// may be null); returns what was taken out, for release outside the lock.
    template <typename Matches>
    std::shared_ptr<T> takeIf(Matches matches) {
        MutexLock lock(mutex_);
        if (!matches(ptr_.get())) return nullptr;
        return std::exchange(ptr_, nullptr);
    }

private:
    mutable Mutex mutex_;
    std::shared_ptr<T> ptr_ KY_GUARDED_BY(mutex_);
};

/// ky::LockedWeakPtr<T>: the same slot for an object held weakly (one its owner keeps alive); load gives
/// the object while it lives, else null.
template <typename T>
class LockedWeakPtr {
public:
    std::shared_ptr<T> load() const {
        std::weak_ptr<T> copy;
        {
            MutexLock lock(mutex_);
            copy = ptr_;
        }
        return copy.lock();
    }
    void store(std::weak_ptr<T> ptr) {
        MutexLock lock(mutex_);
        ptr_.swap(ptr);
    }

private:
    mutable Mutex mutex_;
    std::weak_ptr<T> ptr_ KY_GUARDED_BY(mutex_);
};

}  // namespace ky
