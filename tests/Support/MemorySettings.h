#pragma once
// In-memory shared settings: every open of the same suite name (within this process) gives the same
// store; change handlers run synchronously on the writer's thread. Thread-safe.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "RURedOvarazEda/Platform/KYPlatform.h"

namespace ky::test {

class MemorySettings final : public SharedSettings {
public:
    Value objectForKey(const std::string& key) override;
    bool setValue(const Value& value, const std::string& key) override;
    bool removeObjectForKey(const std::string& key) override;
    ObservationId addObserver(const std::string& key, ChangeHandler handler) override;
    void removeObserver(ObservationId id) override;
    std::optional<std::string> unsharedReason() const override;

    std::size_t observerCount() const;
    /// What unsharedReason() answers from now on, as a store standing in for an app group's would.
    void setUnsharedReason(std::optional<std::string> reason);
    /// From now on every write fails (or succeeds again), as a store on a full disk would: false, nothing
    /// stored, no handler called.
    void failWrites(bool fail);

private:
    mutable std::recursive_mutex mutex_;
    std::map<std::string, Value> values_;
    std::map<ObservationId, std::pair<std::string, ChangeHandler>> observers_;
    ObservationId nextId_ = 1;
    std::optional<std::string> unsharedReason_;
    bool failWrites_ = false;
};

/// The group of stores, by suite name; its opener goes into Platform::settingsOpener.
class MemorySettingsGroup {
public:
    std::shared_ptr<MemorySettings> open(const std::optional<std::string>& suiteName);
    Platform::SettingsOpener opener();

private:
    std::mutex mutex_;
    std::map<std::optional<std::string>, std::shared_ptr<MemorySettings>> stores_;
};

}  // namespace ky::test
