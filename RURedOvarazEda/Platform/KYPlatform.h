#pragma once
// ky::Platform: the platform services in use. Library code asks Platform::current() at the moment it
// needs a service, as the design calls the platform's global functions. The default is the real Linux
// adapters; tests install their own for a scope (ky::ScopedPlatform) while no library thread runs.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "RURedOvarazEda/Platform/KYAsyncSocket.h"
#include "RURedOvarazEda/Platform/KYLocalization.h"
#include "RURedOvarazEda/Platform/KYLogSink.h"
#include "RURedOvarazEda/Platform/KYMediaClock.h"
#include "RURedOvarazEda/Platform/KYNotificationCenter.h"
#include "RURedOvarazEda/Platform/KYProcessMemory.h"
#include "RURedOvarazEda/Platform/KYSerialQueue.h"
#include "RURedOvarazEda/Platform/KYSharedSettings.h"
#include "RURedOvarazEda/Platform/KYSystemVersion.h"

namespace ky {

struct Platform {
    using SettingsOpener = std::function<SharedSettingsPtr(const std::optional<std::string>& suiteName)>;
    using QueueMaker = std::function<SerialQueuePtr(const std::string& label)>;
    using SocketMaker = std::function<AsyncSocketPtr(std::weak_ptr<AsyncSocketDelegate> delegate,
                                                     SerialQueuePtr delegateQueue)>;

    std::shared_ptr<LogSink> logSink;
    std::shared_ptr<MediaClock> mediaClock;
    std::shared_ptr<ProcessMemory> processMemory;
    std::shared_ptr<SystemVersion> systemVersion;
    std::shared_ptr<Localization> localizer;
    std::shared_ptr<NotificationCenter> notificationCenter;
    SettingsOpener settingsOpener;
    QueueMaker queueMaker;
    SocketMaker socketMaker;

    LogSink& log() const { return *logSink; }
    MediaClock& clock() const { return *mediaClock; }
    ProcessMemory& memory() const { return *processMemory; }
    SystemVersion& system() const { return *systemVersion; }
    Localization& localization() const { return *localizer; }
    NotificationCenter& notifications() const { return *notificationCenter; }
    /// The app group's store; with no name, this process's own store that no other process shares.
    /// Never null: a name the platform cannot use gives a store of its own that nobody else reaches.
    SharedSettingsPtr openSharedSettings(const std::optional<std::string>& suiteName) const {
        return settingsOpener(suiteName);
    }
    SerialQueuePtr makeSerialQueue(const std::string& label) const { return queueMaker(label); }
    AsyncSocketPtr makeSocket(std::weak_ptr<AsyncSocketDelegate> delegate,
                              SerialQueuePtr delegateQueue) const {
        return socketMaker(std::move(delegate), std::move(delegateQueue));
    }

    /// The services in use: the innermost ScopedPlatform's, else the Linux defaults.
    static const Platform& current();
    /// The real Linux adapters, made once per process on first use.
    static const Platform& linuxDefaults();
};

/// Installs a platform for its own lifetime and restores the previous one afterwards.
class ScopedPlatform {
public:
    /// Starts from the platform in use, so a test replaces only the services it fakes.
    ScopedPlatform();
    explicit ScopedPlatform(Platform platform);
    ~ScopedPlatform();
    ScopedPlatform(const ScopedPlatform&) = delete;
    ScopedPlatform& operator=(const ScopedPlatform&) = delete;

    Platform& platform() { return *platform_; }
    Platform* operator->() { return platform_.get(); }

private:
    std::unique_ptr<Platform> platform_;
    const Platform* previous_;
};

}  // namespace ky
