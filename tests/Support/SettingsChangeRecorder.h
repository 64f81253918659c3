#pragma once
// Records the changes a settings observation delivers, for tests. Thread-safe.

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "RURedOvarazEda/Platform/KYSharedSettings.h"
#include "Support/Eventually.h"

namespace ky::test {

class SettingsChangeRecorder {
public:
    /// A handler that records into this recorder, which must outlive the observation.
    SharedSettings::ChangeHandler handler();
    std::vector<std::pair<std::string, Value>> changes() const;
    std::vector<Value> values() const;
    std::size_t count() const;
    bool waitForCount(std::size_t n, std::chrono::milliseconds limit = kPatience) const;

    /// Runs inside the handler, after the change is recorded.
    std::function<void(const std::string& key, const Value& value)> during;

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, Value>> changes_;
};

}  // namespace ky::test
