#pragma once
// KYScreenShareBroadcaster::State: every field of the broadcaster, kept out of its public header so that
// an extension sees only the operations; which thread or lock each field belongs to is written beside it.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "RURedOvarazEda/Broadcast/KYBroadcasterConnection.h"
#include "RURedOvarazEda/Broadcast/KYBroadcasterLinkWatch.h"
#include "RURedOvarazEda/Broadcast/KYBroadcasterSharedLink.h"
#include "RURedOvarazEda/Broadcast/KYScreen/KYSrceenAudioReceiver.h"
#include "RURedOvarazEda/Broadcast/KYScreen/KYSrceenAudioReceiverDelegate.h"
#include "RURedOvarazEda/Broadcast/KYScreenShareBroadcaster.h"
#include "RURedOvarazEda/Broadcast/KYScreenShareBroadcasterCounters.h"
#include "RURedOvarazEda/Core/KYLockedSharedPtr.h"
#include "RURedOvarazEda/Core/KYMutex.h"

struct KYScreenShareBroadcaster::State {
    State(std::shared_ptr<KYScreenShareBroadcasterOptions> options, ky::PlatformPtr platform);

    // The services the broadcaster runs on, for its whole life.
    const ky::PlatformPtr platform_;

    const std::shared_ptr<KYScreenShareBroadcasterOptions> options_;
    const ky::BroadcastIdentity identity_;
    ky::SharedSettingsPtr userDefaults_;
    bool needAudioSampleBuffer_ = false;
    bool needMicAudioSampleBuffer_ = false;
    std::int32_t desiredSampleRate_ = 0;
    std::atomic<std::int64_t> lastTimeInterval_{0};
    // Before serverSocket_: a connection tallies its writes as it goes. Mutable: the const memory guard
    // counts its readings.
    mutable ky::BroadcasterCounters counters_;
    ky::LockedSharedPtr<const ky::BroadcasterConnection> serverSocket_;
    // Held from a dial to its connection's publishing, and while an ended connection is taken: an end
    // that comes first (a refused connect, on the socket's queue) waits for the publishing, and does not
    // leave a dead connection behind that would look like a link for good. Recursive: a scripted socket
    // may end the dial on the dialling thread.
    ky::RecursiveMutex dialMutex_;
    // The shared-memory connection, in place of serverSocket_ while it holds; never both.
    ky::LockedSharedPtr<ky::BroadcasterSharedLink> sharedLink_;
    // The last shared-memory path that failed: not dialled again, so a broken path does not flap.
    mutable ky::Mutex sharedPathMutex_;
    std::string failedSharedPath_ KY_GUARDED_BY(sharedPathMutex_);
    const ky::SerialQueuePtr linkQueue_;
    ky::BroadcasterLinkWatch linkWatch_;
    std::atomic<bool> paused_{false};
    // Set by broadcastFinished; under the lock, no started notification goes out after the finished one.
    mutable ky::Mutex lifecycleMutex_;
    bool finished_ KY_GUARDED_BY(lifecycleMutex_) = false;
    // The receiver's delegate: forwards each block to this broadcaster while it lives.
    std::shared_ptr<KYSrceenAudioReceiverDelegate> audioReceiverDelegate_;
    std::once_flag audioReceiverOnce_;
    ky::LockedSharedPtr<KYSrceenAudioReceiver> audioReceiver_;
};
