#pragma once
// ky::SharedSettings: the app group's shared settings (NSUserDefaults with a suite name) with key-value
// observation. Opened by ky::Platform::openSharedSettings; used from any thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "RURedOvarazEda/Core/KYValue.h"
#include "RURedOvarazEda/KYExport.h"

namespace ky {

class KY_EXPORT SharedSettings {
public:
    using ObservationId = std::uint64_t;
    /// Called with the key's new value (null when it was removed), on a thread of the store's.
    using ChangeHandler = std::function<void(const std::string& key, const Value& newValue)>;

    virtual ~SharedSettings() = default;
    /// The stored value, or null when there is none.
    virtual Value objectForKey(const std::string& key) = 0;
    /// Stores `value`; a null value removes the entry (setValue:nil). True once the change is stored and
    /// visible to every process of the group; false, logged, when it could not be made (disk full, folder
    /// unusable, value refused), and the store is then as it was.
    virtual bool setValue(const Value& value, const std::string& key) = 0;
    /// The same as setting null.
    virtual bool removeObjectForKey(const std::string& key) = 0;
    /// Observes changes of `key`, also those made by other processes: every set and removal made after
    /// this returns reaches the handler, in the order made, with its new value (an observer that falls
    /// far behind may be given only the latest). Returns an id for removal.
    virtual ObservationId addObserver(const std::string& key, ChangeHandler handler) = 0;
    /// Stops the observation; once this returns its handler is not called again (unless called from
    /// inside that very handler).
    virtual void removeObserver(ObservationId id) = 0;
    /// Why the app group's other processes cannot reach this store (its folder cannot be used, say),
    /// worded for the user, with the fix; nothing for a store that is shared as asked.
    virtual std::optional<std::string> unsharedReason() const { return std::nullopt; }
};

using SharedSettingsPtr = std::shared_ptr<SharedSettings>;

}  // namespace ky
