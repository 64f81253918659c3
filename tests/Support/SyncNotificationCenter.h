#pragma once
// An in-process notification center that delivers synchronously, on the poster's thread, to every
// observer of the name (the poster's own included, as the system center does). Thread-safe.

#include <mutex>
#include <string>
#include <vector>

#include "RURedOvarazEda/Platform/KYNotificationCenter.h"

namespace ky::test {

class SyncNotificationCenter final : public NotificationCenter {
public:
    void addObserver(void* observer, NotificationCallback callback, const std::string& name) override;
    void removeObserver(void* observer, const std::string& name) override;
    void removeEveryObserver(void* observer) override;
    void postNotification(const std::string& name) override;

    /// Every name posted, in order.
    std::vector<std::string> posted() const;
    std::size_t observerCount(const std::string& name) const;

private:
    struct Entry {
        void* observer;
        NotificationCallback callback;
        std::string name;
    };
    bool stillRegistered(const Entry& e) const;

    mutable std::recursive_mutex mutex_;
    std::vector<Entry> entries_;
    std::vector<std::string> posted_;
};

}  // namespace ky::test
