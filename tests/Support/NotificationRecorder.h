#pragma once
// An observer for notification center tests: it records every name delivered to it (with the thread it
// came on) and can run a test's action inside the callback. Thread-safe.

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "RURedOvarazEda/Platform/KYNotificationCenter.h"
#include "Support/Eventually.h"

namespace ky::test {

class NotificationRecorder {
public:
    /// The callback to register, with the recorder as the observer pointer.
    static void record(NotificationCenter& center, void* observer, const std::string& name,
                       const void* object, const Value* userInfo);
    /// The same callback under another address, for tests that replace one callback with another.
    static void recordAgain(NotificationCenter& center, void* observer, const std::string& name,
                            const void* object, const Value* userInfo);

    void observe(NotificationCenter& center, const std::string& name) {
        center.addObserver(this, &record, name);
    }

    /// Names in the order delivered; those that came through recordAgain start with '+'.
    std::vector<std::string> names() const;
    std::size_t count() const;
    std::vector<std::thread::id> threads() const;
    bool sawObjectOrUserInfo() const;
    /// Waits up to `limit` for at least `n` names in all.
    bool waitForCount(std::size_t n, std::chrono::milliseconds limit = kPatience) const;

    /// Runs inside the callback, after the name is recorded.
    std::function<void(NotificationCenter& center, const std::string& name)> during;

private:
    void add(NotificationCenter& center, std::string name, const void* object, const Value* userInfo);

    mutable std::mutex mutex_;
    std::vector<std::string> names_;
    std::vector<std::thread::id> threads_;
    bool sawExtra_ = false;
};

/// Posts a name of its own until it is delivered: whatever was posted on this thread before it has then
/// been delivered too (or dropped), since each poster's notifications arrive in order.
bool settle(NotificationCenter& center, std::chrono::milliseconds limit = kPatience);

/// Posts `name` `count` times, far more than a stopped or slow observer's queue holds. A post never
/// waits for an observer, so each thousand of them end within a bound however slow the machine; a
/// poster that waited would never end, and then the test program ends, as failed.
void floodWithoutWaiting(NotificationCenter& center, const std::string& name, int count, const char* what);

}  // namespace ky::test
