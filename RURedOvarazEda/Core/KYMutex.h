#pragma once
// ky::Mutex and ky::MutexLock: a std::mutex and its scoped lock that clang's -Wthread-safety can see, so
// that a field marked KY_GUARDED_BY(m) touched without m held fails the build. Other compilers ignore the
// annotations and get a plain std::mutex. ky::MutexUnlock lets go of a held one for a scope;
// ky::ConditionVariable (KYConditionVariable.h) waits on one.

#include <mutex>

#if defined(__clang__)
#define KY_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KY_THREAD_ANNOTATION(x)
#endif

#define KY_CAPABILITY(name) KY_THREAD_ANNOTATION(capability(name))
#define KY_SCOPED_CAPABILITY KY_THREAD_ANNOTATION(scoped_lockable)
#define KY_GUARDED_BY(m) KY_THREAD_ANNOTATION(guarded_by(m))
#define KY_PT_GUARDED_BY(m) KY_THREAD_ANNOTATION(pt_guarded_by(m))
#define KY_ACQUIRE(...) KY_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define KY_RELEASE(...) KY_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define KY_EXCLUDES(...) KY_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define KY_REQUIRES(...) KY_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define KY_ASSERT_CAPABILITY(x) KY_THREAD_ANNOTATION(assert_capability(x))

namespace ky {

class KY_CAPABILITY("mutex") Mutex {
public:
    void lock() KY_ACQUIRE() { mutex_.lock(); }
    void unlock() KY_RELEASE() { mutex_.unlock(); }

private:
    friend class ConditionVariable;
    std::mutex mutex_;
};

/// A std::recursive_mutex the same way. The analysis does not follow a lock taken again on the same
/// thread (through a callback, say): only the outermost hold is checked.
class KY_CAPABILITY("mutex") RecursiveMutex {
public:
    void lock() KY_ACQUIRE() { mutex_.lock(); }
    void unlock() KY_RELEASE() { mutex_.unlock(); }

private:
    std::recursive_mutex mutex_;
};

template <typename M>
class KY_SCOPED_CAPABILITY ScopedLock {
public:
    explicit ScopedLock(M& m) KY_ACQUIRE(m) : mutex_(m) { mutex_.lock(); }
    ~ScopedLock() KY_RELEASE() { mutex_.unlock(); }
    ScopedLock(const ScopedLock&) = delete;
    ScopedLock& operator=(const ScopedLock&) = delete;

private:
    M& mutex_;
};

/// Releases a held Mutex for its scope and takes it again when it goes, also when the scope throws: the
/// holder's lock then still owns the mutex it releases. (The analysis wants the destructor marked as a
/// release: it undoes whatever the constructor did.)
class KY_SCOPED_CAPABILITY MutexUnlock {
public:
    explicit MutexUnlock(Mutex& m) KY_RELEASE(m) : mutex_(m) { mutex_.unlock(); }
    ~MutexUnlock() KY_RELEASE() { mutex_.lock(); }
    MutexUnlock(const MutexUnlock&) = delete;
    MutexUnlock& operator=(const MutexUnlock&) = delete;

private:
    Mutex& mutex_;
};

using MutexLock = ScopedLock<Mutex>;
using RecursiveMutexLock = ScopedLock<RecursiveMutex>;

}  // namespace ky
