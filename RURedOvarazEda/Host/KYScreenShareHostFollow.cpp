// KYScreenShareHost's choice of the one broadcast of its app group it follows, so that a second
// broadcaster neither flaps with the first nor ends its broadcast: the newer broadcast takes over once,
// and the older one is asked to stop and refused from then on.

#include <algorithm>
#include <utility>

#include "RURedOvarazEda/Host/KYScreenShareHost.h"
#include "RURedOvarazEda/Host/KYScreenShareHostState.h"
#include "RURedOvarazEda/Link/KYBroadcastIdentity.h"
#include "RURedOvarazEda/Link/KYScreenShareNotifications.h"
#include "RURedOvarazEda/Platform/KYLog.h"

namespace {

const char* const kFollowedEvents[] = {KYRTCScreenShareBroadcastFinishedNotification,
                                       KYRTCScreenShareBroadcastPausedNotification,
                                       KYRTCScreenShareBroadcastResumedNotification};

// The names of the followed events of one broadcast, in kFollowedEvents' order.
std::vector<std::string> namesOf(const std::optional<std::string>& appGroup,
                                 const ky::BroadcastIdentity& identity) {
    std::vector<std::string> names;
    for (const char* event : kFollowedEvents)
        names.push_back(ky::broadcastNotificationName(event, appGroup, identity.id));
    return names;
}

}  // namespace

bool KYScreenShareHost::follow(const ky::BroadcastIdentity& identity) {
    std::optional<ky::BroadcastIdentity> replaced;
    std::shared_ptr<ky::NotificationCenter> center;
    std::optional<std::string> appGroup;
    {
        ky::MutexLock lock(state_->configMutex_);
        if (state_->followed_ == identity) return true;
        if (state_->followed_ && !identity.isNewerThan(*state_->followed_)) return false;
        if (state_->options_) appGroup = state_->options_->appGroup;
        center = state_->observedCenter_;
        replaced = std::exchange(state_->followed_, identity);
        state_->paused_ = false;
        if (replaced)
            for (std::string& name : namesOf(appGroup, *replaced))
                state_->staleNames_.push_back(std::move(name));
    }
    if (!center) return true;
    // Adding never waits for a delivery, so it may be done here, on the socket queue.
    const std::vector<std::string> names = namesOf(appGroup, identity);
    center->addObserver(this, &broadcastFinishedCallback, names[0]);
    center->addObserver(this, &broadcastPausedCallback, names[1]);
    center->addObserver(this, &broadcastResumedCallback, names[2]);
    if (replaced) {
        ++state_->counters_->broadcastsTakenOver;
        KYLog("broadcast %@ takes over from broadcast %@, which is asked to stop", identity.id, replaced->id);
        center->postNotification(ky::broadcastNotificationName(KYRTCScreenShareHostRequestStopNotification,
                                                               appGroup, replaced->id));
    }
    return true;
}

bool KYScreenShareHost::concernsFollowedBroadcast(const char* name, const std::string& posted) const {
    ky::MutexLock lock(state_->configMutex_);
    const std::optional<std::string> appGroup =
        state_->options_ ? state_->options_->appGroup : std::optional<std::string>();
    if (!state_->followed_) return posted == ky::notificationName(name, appGroup);
    return posted == ky::broadcastNotificationName(name, appGroup, state_->followed_->id);
}

void KYScreenShareHost::stopFollowing() {
    ky::MutexLock lock(state_->configMutex_);
    const std::optional<ky::BroadcastIdentity> followed = std::exchange(state_->followed_, std::nullopt);
    state_->paused_ = false;
    if (!followed) return;
    const std::optional<std::string> appGroup =
        state_->options_ ? state_->options_->appGroup : std::optional<std::string>();
    for (std::string& name : namesOf(appGroup, *followed)) state_->staleNames_.push_back(std::move(name));
}

void KYScreenShareHost::pruneStaleObservations() {
    std::vector<std::string> stale;
    std::shared_ptr<ky::NotificationCenter> center;
    {
        ky::MutexLock lock(state_->configMutex_);
        stale.swap(state_->staleNames_);
        center = state_->observedCenter_;
        // A broadcast followed again (it came back after its loss) keeps its observations.
        if (state_->followed_) {
            const std::vector<std::string> kept =
                namesOf(state_->options_ ? state_->options_->appGroup : std::optional<std::string>(),
                        *state_->followed_);
            std::erase_if(stale, [&](const std::string& name) {
                return std::find(kept.begin(), kept.end(), name) != kept.end();
            });
        }
    }
    if (center)
        for (const std::string& name : stale) center->removeObserver(this, name);
}
