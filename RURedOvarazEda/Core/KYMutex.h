#pragma once
// ky::Mutex and ky::MutexLock: a std::mutex and its scoped lock that clang's -Wthread-safety can see, so
// that a field marked KY_GUARDED_BY(m) touched without m held fails the build. Other compilers ignore the
// annotations and get a plain std::mutex.

#include <mutex>

#if defined(__clang__)
#define KY_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KY_THREAD_ANNOTATION(x)
#endif

#define KY_CAPABILITY(name) KY_THREAD_ANNOTATION(capability(name))
#define KY_SCOPED_CAPABILITY KY_THREAD_ANNOTATION(scoped_lockable)
#define KY_GUARDED_BY(m) KY_THREAD_ANNOTATION(guarded_by(m))
#define KY_ACQUIRE(...) KY_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define KY_RELEASE(...) KY_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define KY_EXCLUDES(...) KY_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define KY_REQUIRES(...) KY_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))

namespace ky {

class KY_CAPABILITY("mutex") Mutex {
public:
    void lock() KY_ACQUIRE() { mutex_.lock(); }
    void unlock() KY_RELEASE() { mutex_.unlock(); }

private:
    std::mutex mutex_;
};

class KY_SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& m) KY_ACQUIRE(m) : mutex_(m) { mutex_.lock(); }
    ~MutexLock() KY_RELEASE() { mutex_.unlock(); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

private:
    Mutex& mutex_;
};

}  // namespace ky
