/*
 * Keeps a list of observer, callback and name entries and calls the matching ones directly from
 * postNotification(). One recursive mutex guards both the entries and the log of posted names; it
 * stays held while callbacks run, so other threads wait until delivery ends.
 */
#include "Support/SyncNotificationCenter.h"

#include <algorithm>

namespace ky::test {

void SyncNotificationCenter::addObserver(void* observer, NotificationCallback callback,
                                         const std::string& name) {
    std::lock_guard lock(mutex_);
    // An observer and name pair has at most one entry: adding it again swaps the callback and
    // keeps its place in the delivery order.
    for (Entry& e : entries_)
        if (e.observer == observer && e.name == name) {
            e.callback = callback;
            return;
        }
    entries_.push_back({observer, callback, name});
}

void SyncNotificationCenter::removeObserver(void* observer, const std::string& name) {
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [&](const Entry& e) { return e.observer == observer && e.name == name; });
}

void SyncNotificationCenter::removeEveryObserver(void* observer) {
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [&](const Entry& e) { return e.observer == observer; });
}

// Expects mutex_ to be held. The callback is compared too, so an entry whose callback was replaced
// during delivery counts as gone.
bool SyncNotificationCenter::stillRegistered(const Entry& e) const {
    return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& x) {
        return x.observer == e.observer && x.name == e.name && x.callback == e.callback;
    });
}

void SyncNotificationCenter::postNotification(const std::string& name) {
    // The lock is held through delivery (recursive, so callbacks may post and observe), which keeps a
    // concurrent removal from returning while its observer is still being called.
    std::lock_guard lock(mutex_);
    // Logged before delivery, so a name posted from inside a callback comes after the one that
    // caused it.
    posted_.push_back(name);
    // Delivery walks a copy, since a callback that adds or removes observers would invalidate
    // iterators into entries_. An observer added meanwhile is not called for this post, and one
    // removed before its turn is skipped.
    std::vector<Entry> targets;
    for (const Entry& e : entries_)
        if (e.name == name) targets.push_back(e);
    for (const Entry& e : targets)
        if (stillRegistered(e)) e.callback(*this, e.observer, name, nullptr, nullptr);
}

std::vector<std::string> SyncNotificationCenter::posted() const {
    std::lock_guard lock(mutex_);
    return posted_;
}

std::size_t SyncNotificationCenter::observerCount(const std::string& name) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.name == name; }));
}

}  // namespace ky::test
