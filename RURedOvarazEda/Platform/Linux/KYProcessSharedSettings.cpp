/*
 * Keeps settings in a map under one mutex and hands each write to the observers' delivery queue,
 * with null standing for an absent key in reads and writes alike.
 */
#include "RURedOvarazEda/Platform/Linux/KYProcessSharedSettings.h"

namespace ky {

Value ProcessSharedSettings::objectForKey(const std::string& key) {
    MutexLock lock(mutex_);
    auto it = values_.find(key);
    return it == values_.end() ? Value() : it->second;
}

bool ProcessSharedSettings::setValue(const Value& value, const std::string& key) {
    // The change is queued under the lock, so handlers see concurrent writers' changes in store order.
    MutexLock lock(mutex_);
    if (value.isNull())
        values_.erase(key);
    else
        values_[key] = value;
    // Queued even when the value is unchanged or the erased key was absent.
    observers_->changed(key, value);
    return true;
}

bool ProcessSharedSettings::removeObjectForKey(const std::string& key) {
    return setValue(Value(), key);
}

SharedSettings::ObservationId ProcessSharedSettings::addObserver(const std::string& key,
                                                                 ChangeHandler handler) {
    return observers_->add(key, std::move(handler));
}

// Does not take mutex_: removal waits for a running handler, and that handler may itself need
// mutex_ to read the store.
void ProcessSharedSettings::removeObserver(ObservationId id) {
    observers_->remove(id);
}

}  // namespace ky
