/*
 * Turns setting changes into a list that a test can read or wait on from another thread; the
 * handler appends under the mutex and the readers return copies.
 */
#include "Support/SettingsChangeRecorder.h"

#include "Support/Eventually.h"

namespace ky::test {

SharedSettings::ChangeHandler SettingsChangeRecorder::handler() {
    // Holds the recorder by pointer, so it must outlive the registration.
    return [this](const std::string& key, const Value& value) {
        {
            std::lock_guard lock(mutex_);
            changes_.emplace_back(key, value);
        }
        // Runs after the lock is released, so the action may call changes() or count().
        if (during) during(key, value);
    };
}

std::vector<std::pair<std::string, Value>> SettingsChangeRecorder::changes() const {
    std::lock_guard lock(mutex_);
    return changes_;
}

std::vector<Value> SettingsChangeRecorder::values() const {
    std::lock_guard lock(mutex_);
    std::vector<Value> out;
    for (const auto& change : changes_) out.push_back(change.second);
    return out;
}

std::size_t SettingsChangeRecorder::count() const {
    std::lock_guard lock(mutex_);
    return changes_.size();
}

bool SettingsChangeRecorder::waitForCount(std::size_t n, std::chrono::milliseconds limit) const {
    return eventually([&] { return count() >= n; }, limit);
}

}  // namespace ky::test
