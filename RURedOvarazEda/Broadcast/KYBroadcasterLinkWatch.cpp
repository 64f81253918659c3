/*
 * Turns the link's state and the time into one tick's actions, holding the mutex only while the
 * reason is set or copied.
 */
#include "RURedOvarazEda/Broadcast/KYBroadcasterLinkWatch.h"

#include <utility>

namespace ky {

void BroadcasterLinkWatch::setWaitReason(std::string reason) {
    MutexLock lock(mutex_);
    reason_ = std::move(reason);
}

BroadcasterLinkWatch::Actions BroadcasterLinkWatch::tick(double now, const Link& link) {
    Actions actions;
    if (link.hasConnection) {
        // Ends the waiting spell, so the next loss of connection is logged at once, even if the
        // last line is only 2 seconds old.
        waiting_ = false;
        actions.keepalive = link.connected && !link.paused && now - link.lastWriteAt >= kKeepaliveAfter;
        return actions;
    }
    actions.announce = true;
    std::string reason;
    {
        MutexLock lock(mutex_);
        reason = reason_;
    }
    if (!waiting_ || reason != loggedReason_ || now - loggedAt_ >= kWaitingLogInterval) {
        actions.waitingLine = "Waiting for the host, frames and audio are dropped meanwhile: " + reason;
        waiting_ = true;
        loggedAt_ = now;
        loggedReason_ = std::move(reason);
    }
    return actions;
}

}  // namespace ky
