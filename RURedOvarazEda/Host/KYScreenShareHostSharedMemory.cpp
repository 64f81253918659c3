// KYScreenShareHost's shared-memory transport: its listener beside the TCP one, on the same socket
// delegate queue, and the admission of its connections, which replace the admitted connection of either
// transport as a TCP one does.

#include <utility>

#include "RURedOvarazEda/Host/KYScreenShareHost.h"
#include "RURedOvarazEda/Host/KYScreenShareHostState.h"
#include "RURedOvarazEda/Platform/KYPlatform.h"
#include "RURedOvarazEda/Platform/KYQueueCheck.h"

void KYScreenShareHost::startSharedMemoryListener(const ky::SerialQueuePtr& queue) {
    const std::shared_ptr<KYScreenShareHostOptions> o = options();
    const ky::Platform& platform = this->platform();
    // The debug mode's path is TCP alone, as is a host of no app group: nobody else could read the path.
    if (!queue || !o || !o->offerSharedMemory || o->enableDebug() || !platform.hasSharedMemoryTransport())
        return;
    const std::optional<std::string> path = platform.makePacketSocketPath(o->appGroup);
    if (!path) return;
    const std::weak_ptr<KYScreenShareHost> weakSelf = weak_from_this();
    ky::HostSharedMemoryLink::Hooks hooks;
    hooks.admission = [weakSelf] {
        const auto self = weakSelf.lock();
        return self ? self->admission() : ky::PeerAdmission{};
    };
    hooks.admit = [weakSelf](const ky::FrameHeader& firstHeader) {
        const auto self = weakSelf.lock();
        return self && self->admitSharedMemoryPeer(firstHeader);
    };
    hooks.dispatch = [weakSelf](const ky::Value& message) {
        if (const auto self = weakSelf.lock()) self->dispatchMessage(message);
    };
    // After the delegate: a delegate that held the queue for long is not the broadcaster's silence.
    hooks.heard = [weakSelf] {
        if (const auto self = weakSelf.lock()) self->state_->lastHeardAt_ = self->platform().clock().now();
    };
    hooks.ended = [weakSelf] {
        if (const auto self = weakSelf.lock()) self->admittedConnectionEnded();
    };
    auto link = ky::HostSharedMemoryLink::listen(platform, queue, *path, state_->counters_, std::move(hooks));
    if (!link) return;
    ky::MutexLock lock(state_->socketMutex_);
    state_->sharedLink_ = std::move(link);
}

std::shared_ptr<ky::HostSharedMemoryLink> KYScreenShareHost::sharedLink() const {
    ky::MutexLock lock(state_->socketMutex_);
    return state_->sharedLink_;
}

bool KYScreenShareHost::admitSharedMemoryPeer(const ky::FrameHeader& firstHeader) {
    state_->onSocketQueue_.runsOn(socketDelegateQueue().get(), __func__);
    if (!mayAdmit(firstHeader)) return false;
    std::vector<ky::AsyncSocketPtr> replaced;
    {
        ky::MutexLock lock(state_->socketMutex_);
        replaced.swap(state_->clientSocket_);
    }
    for (const auto& old : replaced) old->disconnect();
    state_->framing_.reset();
    beginAdmission();
    return true;
}
