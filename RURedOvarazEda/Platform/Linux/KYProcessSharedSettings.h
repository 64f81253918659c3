#pragma once
// ky::ProcessSharedSettings: a settings store that lives in this process's memory only, which no other
// process shares (the store opened with no app group name). Any thread; change handlers run on the
// store's delivery thread, in the order of the changes.

#include <map>
#include <memory>

#include "RURedOvarazEda/Core/KYMutex.h"
#include "RURedOvarazEda/Platform/KYSharedSettings.h"
#include "RURedOvarazEda/Platform/Linux/KYSettingsObservers.h"

namespace ky {

class ProcessSharedSettings final : public SharedSettings {
public:
    /// `unsharedReason`: why this store stands in for an app group's, when it does.
    explicit ProcessSharedSettings(std::optional<std::string> unsharedReason = std::nullopt)
        : unsharedReason_(std::move(unsharedReason)) {}

    Value objectForKey(const std::string& key) override;
    /// Always stored: memory refuses no value.
    bool setValue(const Value& value, const std::string& key) override;
    bool removeObjectForKey(const std::string& key) override;
    ObservationId addObserver(const std::string& key, ChangeHandler handler) override;
    void removeObserver(ObservationId id) override;
    std::optional<std::string> unsharedReason() const override { return unsharedReason_; }

private:
    const std::optional<std::string> unsharedReason_;
    Mutex mutex_;
    std::map<std::string, Value, std::less<>> values_ KY_GUARDED_BY(mutex_);
    const std::shared_ptr<SettingsObservers> observers_ = SettingsObservers::make("ky.settings.process");
};

}  // namespace ky
