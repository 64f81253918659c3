#pragma once
// ky::Platform: the platform services. A broadcaster, a host and the receivers take theirs at
// construction (Platform::shared() by default) and keep it, so two objects of one process may run on
// different services; code that belongs to no such object (the log, the plain data helpers) asks
// Platform::current(). The default is the real Linux adapters; tests install their own for a scope
// (ky::ScopedPlatform) while no library thread runs.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "RURedOvarazEda/KYExport.h"
#include "RURedOvarazEda/Platform/KYAsyncSocket.h"
#include "RURedOvarazEda/Platform/KYLocalization.h"
#include "RURedOvarazEda/Platform/KYLogSink.h"
#include "RURedOvarazEda/Platform/KYMediaClock.h"
#include "RURedOvarazEda/Platform/KYNotificationCenter.h"
#include "RURedOvarazEda/Platform/KYPacketSocket.h"
#include "RURedOvarazEda/Platform/KYProcessMemory.h"
#include "RURedOvarazEda/Platform/KYSerialQueue.h"
#include "RURedOvarazEda/Platform/KYSharedMemory.h"
#include "RURedOvarazEda/Platform/KYSharedSettings.h"
#include "RURedOvarazEda/Platform/KYSystemVersion.h"

namespace ky {

struct Platform;
/// A platform as the objects that run on it hold it: shared, so it lives as long as they do.
using PlatformPtr = std::shared_ptr<const Platform>;

struct KY_EXPORT Platform {
    using SettingsOpener = std::function<SharedSettingsPtr(const std::optional<std::string>& suiteName)>;
    using QueueMaker = std::function<SerialQueuePtr(const std::string& label)>;
    using SocketMaker = std::function<AsyncSocketPtr(std::weak_ptr<AsyncSocketDelegate> delegate,
                                                     SerialQueuePtr delegateQueue)>;
    using PacketPathMaker =
        std::function<std::optional<std::string>(const std::optional<std::string>& appGroup)>;
    using PacketSocketMaker = std::function<PacketSocketPtr(std::weak_ptr<PacketSocketDelegate> delegate,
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
    // The shared-memory transport's services; a platform without either offers and dials TCP only.
    std::shared_ptr<SharedMemory> sharedMemory;
    PacketSocketMaker packetSocketMaker;
    PacketPathMaker packetPathMaker;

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
    /// Whether the shared-memory transport can run on this platform.
    bool hasSharedMemoryTransport() const { return sharedMemory && packetSocketMaker && packetPathMaker; }
    PacketSocketPtr makePacketSocket(std::weak_ptr<PacketSocketDelegate> delegate,
                                     SerialQueuePtr delegateQueue) const {
        return packetSocketMaker(std::move(delegate), std::move(delegateQueue));
    }
    /// A fresh path for a packet socket to listen at, in a folder only this user and the processes of
    /// `appGroup` reach; nothing without an app group or when its folder cannot be had.
    std::optional<std::string> makePacketSocketPath(const std::optional<std::string>& appGroup) const {
        return packetPathMaker(appGroup);
    }

    /// The services in use: the innermost ScopedPlatform's, else the Linux defaults.
    static const Platform& current();
    /// The same services, shared with whoever keeps them past the scope that installed them.
    static PlatformPtr shared();
    /// The real Linux adapters, made once per process on first use.
    static const Platform& linuxDefaults();
};

/// Installs a platform for its own lifetime and restores the previous one afterwards.
class KY_EXPORT ScopedPlatform {
public:
    /// Starts from the platform in use, so a test replaces only the services it fakes.
    ScopedPlatform();
    explicit ScopedPlatform(Platform platform);
    ~ScopedPlatform();
    ScopedPlatform(const ScopedPlatform&) = delete;
    ScopedPlatform& operator=(const ScopedPlatform&) = delete;

    Platform& platform() { return *platform_; }
    Platform* operator->() { return platform_.get(); }
    /// This scope's platform, shared: what an object made with it keeps after the scope has ended.
    PlatformPtr shared() const { return platform_; }

private:
    friend struct Platform;
    const std::shared_ptr<Platform> platform_;
    ScopedPlatform* const previous_;
};

}  // namespace ky
