#pragma once
// ky::NotificationCenter: the Darwin notification center. Names only: no object, no user information.
// A post reaches every observer of that name in every process of the user, the poster's own included.
// Callbacks arrive on the center's delivery thread, in each poster's order.

#include <string>

#include "RURedOvarazEda/Core/KYValue.h"
#include "RURedOvarazEda/KYExport.h"

namespace ky {

class NotificationCenter;

/// The center's callback signature (center, observer, name, object, user info): object and user info
/// are always null for these notifications.
using NotificationCallback = void (*)(NotificationCenter& center, void* observer, const std::string& name,
                                      const void* object, const Value* userInfo);

class KY_EXPORT NotificationCenter {
public:
    virtual ~NotificationCenter() = default;
    /// Registers `callback` for `name` under the key (observer, name); adding the same key again
    /// replaces its callback.
    virtual void addObserver(void* observer, NotificationCallback callback, const std::string& name) = 0;
    /// Removes (observer, name). Once this returns the callback is never called for it again, also when a
    /// delivery was under way on the delivery thread (unless called from that very delivery).
    virtual void removeObserver(void* observer, const std::string& name) = 0;
    /// Removes every name of `observer`, with the same guarantee.
    virtual void removeEveryObserver(void* observer) = 0;
    /// Posts `name` to every observer of every process; never blocks on a slow or dead observer (a
    /// process that does not keep up loses what does not fit, as a process that does not observe does).
    virtual void postNotification(const std::string& name) = 0;
};

}  // namespace ky
