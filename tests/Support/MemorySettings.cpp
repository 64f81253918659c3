/*
 * Keeps values and observers in maps under one recursive mutex. Writes and removals both go
 * through setValue(), which stores first and then calls the key's handlers, so a handler that
 * reads the key sees the new value. The group hands out one store per suite name and keeps it
 * alive as long as itself.
 */
#include "Support/MemorySettings.h"

#include <utility>
#include <vector>

namespace ky::test {

Value MemorySettings::objectForKey(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    return it == values_.end() ? Value() : it->second;
}

bool MemorySettings::setValue(const Value& value, const std::string& key) {
    // The lock is held while handlers run (recursive), so a removal never returns mid-call.
    std::lock_guard lock(mutex_);
    if (failWrites_) return false;
    if (value.isNull())
        values_.erase(key);
    else
        values_[key] = value;
    // Ids are collected first because a handler may add or remove observers, which would upset a
    // walk over the map. With observers 1 and 2 on a key, if 1 removes 2, the lookup below misses
    // 2 and skips it; one added meanwhile waits for the next write.
    std::vector<ObservationId> ids;
    for (const auto& [id, entry] : observers_)
        if (entry.first == key) ids.push_back(id);
    for (ObservationId id : ids) {
        auto it = observers_.find(id);
        if (it == observers_.end()) continue;
        // A copy, so a handler that removes its own observer does not destroy the function it is
        // running in.
        ChangeHandler handler = it->second.second;
        handler(key, value);
    }
    return true;
}

bool MemorySettings::removeObjectForKey(const std::string& key) {
    return setValue(Value(), key);
}

SharedSettings::ObservationId MemorySettings::addObserver(const std::string& key, ChangeHandler handler) {
    std::lock_guard lock(mutex_);
    ObservationId id = nextId_++;
    observers_[id] = {key, std::move(handler)};
    return id;
}

void MemorySettings::removeObserver(ObservationId id) {
    std::lock_guard lock(mutex_);
    observers_.erase(id);
}

std::size_t MemorySettings::observerCount() const {
    std::lock_guard lock(mutex_);
    return observers_.size();
}

std::optional<std::string> MemorySettings::unsharedReason() const {
    std::lock_guard lock(mutex_);
    return unsharedReason_;
}

void MemorySettings::setUnsharedReason(std::optional<std::string> reason) {
    std::lock_guard lock(mutex_);
    unsharedReason_ = std::move(reason);
}

void MemorySettings::failWrites(bool fail) {
    std::lock_guard lock(mutex_);
    failWrites_ = fail;
}

std::shared_ptr<MemorySettings> MemorySettingsGroup::open(const std::optional<std::string>& suiteName) {
    std::lock_guard lock(mutex_);
    // No suite name is a key of its own, distinct from an empty name.
    auto& store = stores_[suiteName];
    if (!store) store = std::make_shared<MemorySettings>();
    return store;
}

Platform::SettingsOpener MemorySettingsGroup::opener() {
    // The opener holds a bare pointer to the group, so the group must outlive it.
    return
        [this](const std::optional<std::string>& suiteName) -> SharedSettingsPtr { return open(suiteName); };
}

}  // namespace ky::test
