#pragma once
// ky::SettingsObservers: the observations of one settings store and the thread that calls them. Changes
// are queued from any thread and reach the handlers of their key on the observers' own delivery thread
// (started by the first observation), one at a time, in the order queued.

#include <map>
#include <memory>
#include <string>

#include "RURedOvarazEda/Platform/KYSerialQueue.h"
#include "RURedOvarazEda/Platform/KYSharedSettings.h"
#include "RURedOvarazEda/Platform/Linux/KYCallGate.h"

namespace ky {

class SettingsObservers : public std::enable_shared_from_this<SettingsObservers> {
public:
    static std::shared_ptr<SettingsObservers> make(const std::string& label);

    SharedSettings::ObservationId add(const std::string& key, SharedSettings::ChangeHandler handler);
    /// Once this returns the handler is not called again, unless this runs inside that very handler.
    void remove(SharedSettings::ObservationId id);
    bool observes(const std::string& key) const;

    /// Queues one change for the handlers of `key` that are registered when it is delivered.
    void changed(const std::string& key, const Value& newValue);

private:
    explicit SettingsObservers(std::string label) : label_(std::move(label)) {}
    void deliver(const std::string& key, const Value& newValue);

    const std::string label_;
    mutable CallGate gate_;  // its mutex guards the rest
    SerialQueuePtr delivery_ KY_GUARDED_BY(gate_.mutex);
    std::map<SharedSettings::ObservationId, std::pair<std::string, SharedSettings::ChangeHandler>> handlers_
        KY_GUARDED_BY(gate_.mutex);
    SharedSettings::ObservationId nextId_ KY_GUARDED_BY(gate_.mutex) = 1;
};

}  // namespace ky
