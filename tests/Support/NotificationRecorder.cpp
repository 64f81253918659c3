/*
 * Collects deliveries in parallel vectors, one name and one thread id for each, and lets a test
 * wait on their number. The two free functions build on posting: settle registers a recorder of
 * its own as a sentinel and posts until that one hears something, while floodWithoutWaiting posts
 * in timed batches and looks at no delivery.
 */
#include "Support/NotificationRecorder.h"

#include <algorithm>
#include <atomic>

#include "Support/Eventually.h"

namespace ky::test {

void NotificationRecorder::record(NotificationCenter& center, void* observer, const std::string& name,
                                  const void* object, const Value* userInfo) {
    static_cast<NotificationRecorder*>(observer)->add(center, name, object, userInfo);
}

void NotificationRecorder::recordAgain(NotificationCenter& center, void* observer, const std::string& name,
                                       const void* object, const Value* userInfo) {
    static_cast<NotificationRecorder*>(observer)->add(center, "+" + name, object, userInfo);
}

void NotificationRecorder::add(NotificationCenter& center, std::string name, const void* object,
                               const Value* userInfo) {
    {
        // The lock covers only the recording and is released before `during` runs: the mutex is
        // not recursive, so an action that called names() or count() under it would deadlock.
        std::lock_guard lock(mutex_);
        names_.push_back(name);
        threads_.push_back(std::this_thread::get_id());
        sawExtra_ = sawExtra_ || object || userInfo;
    }
    if (during) during(center, name);
}

std::vector<std::string> NotificationRecorder::names() const {
    std::lock_guard lock(mutex_);
    return names_;
}

std::size_t NotificationRecorder::count() const {
    std::lock_guard lock(mutex_);
    return names_.size();
}

std::vector<std::thread::id> NotificationRecorder::threads() const {
    std::lock_guard lock(mutex_);
    return threads_;
}

bool NotificationRecorder::sawObjectOrUserInfo() const {
    std::lock_guard lock(mutex_);
    return sawExtra_;
}

bool NotificationRecorder::waitForCount(std::size_t n, std::chrono::milliseconds limit) const {
    return eventually([&] { return count() >= n; }, limit);
}

bool settle(NotificationCenter& center, std::chrono::milliseconds limit) {
    // A number never used before in this process gives each call its own name, so a post left over
    // from an earlier settle cannot pass for this one's.
    static std::atomic<int> counter{0};
    std::string name = "ky.test.settle." + std::to_string(counter++);
    NotificationRecorder sentinel;
    sentinel.observe(center, name);
    // Posted again now and then: a center may drop a post while the observer's queue is full.
    auto deadline = std::chrono::steady_clock::now() + limit;
    bool arrived = false;
    while (!arrived && std::chrono::steady_clock::now() < deadline) {
        center.postNotification(name);
        arrived = sentinel.waitForCount(1, std::chrono::milliseconds(200));
    }
    // The center was given the address of a local, so the registration has to go before the
    // function returns, whether or not the name arrived.
    center.removeObserver(&sentinel, name);
    return arrived;
}

void floodWithoutWaiting(NotificationCenter& center, const std::string& name, int count, const char* what) {
    constexpr int kBatch = 1000;
    // Each batch gets the full time limit to itself: a count of 2500 runs as 1000, 1000 and 500.
    for (int posted = 0; posted < count; posted += kBatch)
        finishesWithin(
            kPatience,
            [&] {
                for (int i = posted; i < std::min(count, posted + kBatch); ++i) center.postNotification(name);
            },
            what);
}

}  // namespace ky::test
