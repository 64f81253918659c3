#pragma once
// KYScreenShareHost::State: every field of the host, kept out of its public header so that an app sees
// only the operations; which thread or lock each field belongs to is written beside it.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "RURedOvarazEda/Broadcast/KYScreen/AudioUtil/IDataRingBuffer.h"
#include "RURedOvarazEda/Core/KYLockedSharedPtr.h"
#include "RURedOvarazEda/Core/KYMutex.h"
#include "RURedOvarazEda/Host/KYHostSharedMemoryLink.h"
#include "RURedOvarazEda/Host/KYLogThrottle.h"
#include "RURedOvarazEda/Host/KYMessageFraming.h"
#include "RURedOvarazEda/Host/KYPendingConnections.h"
#include "RURedOvarazEda/Host/KYScreenShareHost.h"
#include "RURedOvarazEda/Host/KYScreenShareHostCounters.h"
#include "RURedOvarazEda/Link/KYBroadcastIdentity.h"
#include "RURedOvarazEda/Platform/KYQueueCheck.h"

struct KYScreenShareHost::State {
    explicit State(ky::PlatformPtr platform) : platform_(std::move(platform)) {}

    // The services the host runs on, for its whole life.
    const ky::PlatformPtr platform_;

    // Lock order: none. Each of the three mutexes is held only around its own fields; none is held while
    // another is taken, a queue is synced, a socket is called or a delegate runs.
    mutable ky::Mutex configMutex_;
    std::shared_ptr<KYScreenShareHostOptions> options_ KY_GUARDED_BY(configMutex_);
    ky::SharedSettingsPtr userDefaults_ KY_GUARDED_BY(configMutex_);
    std::shared_ptr<ky::NotificationCenter> observedCenter_ KY_GUARDED_BY(configMutex_);
    std::vector<ky::SharedSettings::ObservationId> settingsObservations_ KY_GUARDED_BY(configMutex_);
    // The live broadcast's token, null while none lives; written under configMutex_, read also by the
    // admitted connection's framing on the socket's thread, which shares it.
    const std::shared_ptr<ky::LockedSharedPtr<const std::string>> peerToken_ =
        std::make_shared<ky::LockedSharedPtr<const std::string>>();
    bool broadcastLive_ KY_GUARDED_BY(configMutex_) = false;
    // Moves on at every start, finish, loss and admission, so a pending loss check knows it is stale.
    std::uint64_t linkGeneration_ KY_GUARDED_BY(configMutex_) = 0;
    // The broadcast followed: the one whose hello the admitted connection sent, from its admission to the
    // broadcast's end. Its own lifecycle notifications are observed, and the group's are not heeded then.
    std::optional<ky::BroadcastIdentity> followed_ KY_GUARDED_BY(configMutex_);
    bool paused_ KY_GUARDED_BY(configMutex_) = false;
    // Names observed for broadcasts no longer followed. They are removed on the notification thread only:
    // a removal waits for a delivery under way, which may itself be waiting for the socket queue.
    std::vector<std::string> staleNames_ KY_GUARDED_BY(configMutex_);
    // The delegate heard that this broadcast's address could not be published.
    bool publishFailureTold_ KY_GUARDED_BY(configMutex_) = false;
    // Media clock seconds when the admitted connection last gave a message (or its broadcast resumed).
    std::atomic<double> lastHeardAt_{0};

    mutable ky::Mutex socketMutex_;
    ky::SerialQueuePtr socketQueue_ KY_GUARDED_BY(socketMutex_);
    ky::AsyncSocketPtr serverSocket_ KY_GUARDED_BY(socketMutex_);
    std::vector<ky::AsyncSocketPtr> clientSocket_ KY_GUARDED_BY(socketMutex_);
    // The shared-memory listener beside the TCP one, on the same delegate queue; null when not offered.
    std::shared_ptr<ky::HostSharedMemoryLink> sharedLink_ KY_GUARDED_BY(socketMutex_);
    std::atomic<std::int64_t> timeout_{0};
    // The current listener's socket delegate queue's own fields.
    ky::QueueRole onSocketQueue_;
    // The admitted connection's reader, a new one for each admission.
    std::shared_ptr<ky::MessageFraming> framing_ KY_GUARDED_BY(onSocketQueue_);
    // So that a silence watch knows its admission was replaced.
    std::uint64_t admissions_ KY_GUARDED_BY(onSocketQueue_) = 0;
    ky::PendingConnections pending_ KY_GUARDED_BY(onSocketQueue_);
    // What strangers can cause at will is logged a line a second at most.
    ky::LogThrottle crowdedOutLog_ KY_GUARDED_BY(onSocketQueue_);
    ky::LogThrottle refusedLog_ KY_GUARDED_BY(onSocketQueue_);
    ky::LogThrottle silentLog_ KY_GUARDED_BY(onSocketQueue_);

    // Shared with the admitted connection's framing, which counts on the socket's thread.
    const std::shared_ptr<ky::HostCounters> counters_ =
        std::make_shared<ky::HostCounters>(platform_->mediaClock);

    ky::Mutex lockQueueMutex_;
    ky::SerialQueuePtr buffer_lock_queue_ KY_GUARDED_BY(lockQueueMutex_);
    // The lock queue's own fields.
    ky::QueueRole onLockQueue_;
    std::unique_ptr<IDataRingBuffer> audioRingBuffer_ KY_GUARDED_BY(onLockQueue_);
    std::int32_t audioSampleRate_ KY_GUARDED_BY(onLockQueue_) = 0;
    std::int32_t audioChannels_ KY_GUARDED_BY(onLockQueue_) = 0;
    // Discard buffer, grown to the largest discard.
    std::vector<std::uint8_t> tempBuffer_ KY_GUARDED_BY(onLockQueue_);
};
