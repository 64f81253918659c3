/*
 * Registers change handlers by key and runs them on a serial queue that the first add creates. A
 * change is queued with its key and value; deliver later picks the handlers registered at that
 * moment and runs them in turn through the gate. The gate's mutex guards the map, the queue and
 * the next id, and remove uses the gate to wait for a call in progress.
 */
#include "RURedOvarazEda/Platform/Linux/KYSettingsObservers.h"

#include <vector>

#include "RURedOvarazEda/Platform/Linux/KYThreadBoundary.h"
#include "RURedOvarazEda/Platform/Linux/KYThreadSerialQueue.h"

namespace ky {

std::shared_ptr<SettingsObservers> SettingsObservers::make(const std::string& label) {
    return std::shared_ptr<SettingsObservers>(new SettingsObservers(label));
}

SharedSettings::ObservationId SettingsObservers::add(const std::string& key,
                                                     SharedSettings::ChangeHandler handler) {
    MutexLock lock(gate_.mutex);
    SharedSettings::ObservationId id = nextId_++;
    if (!delivery_) delivery_ = ThreadSerialQueue::make(label_);
    // An empty handler still gets an id, but no entry; removing that id erases nothing.
    if (handler) handlers_[id] = {key, std::move(handler)};
    return id;
}

void SettingsObservers::remove(SharedSettings::ObservationId id) {
    MutexLock lock(gate_.mutex);
    // Erased before the wait, so that a later delivery no longer finds the handler.
    handlers_.erase(id);
    gate_.waitOut([id](CallGate::Id calling) { return calling == id; });
}

bool SettingsObservers::observes(const std::string& key) const {
    MutexLock lock(gate_.mutex);
    for (const auto& [id, entry] : handlers_)
        if (entry.first == key) return true;
    return false;
}

void SettingsObservers::changed(const std::string& key, const Value& newValue) {
    MutexLock lock(gate_.mutex);
    if (!delivery_) return;  // never observed
    // Weak: a change still queued when the store goes is dropped with it.
    std::weak_ptr<SettingsObservers> weak = weak_from_this();
    delivery_->async([weak, key, newValue] {
        if (auto self = weak.lock()) self->deliver(key, newValue);
    });
}

void SettingsObservers::deliver(const std::string& key, const Value& newValue) {
    MutexLock lock(gate_.mutex);
    std::vector<SharedSettings::ObservationId> ids;
    for (const auto& [id, entry] : handlers_)
        if (entry.first == key) ids.push_back(id);
    // The map may change while a handler runs, so the loop walks the collected ids and looks each
    // one up again.
    for (SharedSettings::ObservationId id : ids) {
        auto it = handlers_.find(id);
        if (it == handlers_.end()) continue;  // removed by an earlier handler of this change
        // Copied, because the entry may be erased while its handler runs.
        SharedSettings::ChangeHandler handler = it->second.second;
        // A handler that throws misses this one change; the others still hear of it.
        gate_.call(id, [&] { runAtBoundary(label_, [&] { handler(key, newValue); }); });
    }
}

}  // namespace ky
