// KYScreenShareBroadcaster's shared-memory transport: the connection to the path the host publishes, in
// place of TCP while it holds, and the fall back to TCP when it cannot be made or fails.

#include "RURedOvarazEda/Broadcast/KYScreenShareBroadcaster.h"
#include "RURedOvarazEda/Broadcast/KYScreenShareBroadcasterState.h"

#include "RURedOvarazEda/Broadcast/KYScreen/KYSrceenVideoReceiver.h"
#include "RURedOvarazEda/Link/KYFrameMessage.h"
#include "RURedOvarazEda/Link/KYScreenShareKeys.h"
#include "RURedOvarazEda/Link/KYSlotMessages.h"
#include "RURedOvarazEda/Platform/KYLog.h"
#include "RURedOvarazEda/Platform/KYPlatform.h"

// Only the head of the message is used, as the body is empty. The token is added only when there
// is one.
ky::Data KYScreenShareBroadcaster::helloLine(const std::optional<std::string>& token) const {
    ky::Value hello = ky::makeHelloHeader();
    state_->identity_.addTo(hello);
    if (token) hello.set(KYScreenShareTokenKey, *token);
    return ky::buildFrameMessage(hello, ky::Data()).head;
}

bool KYScreenShareBroadcaster::hasLink() const {
    return state_->serverSocket_.load() || state_->sharedLink_.load();
}

// True means the shared link is stored and in use; false leaves the caller to go over TCP. A false
// from the early checks leaves no trace, while a failed connect is counted and its path
// remembered.
bool KYScreenShareBroadcaster::connectSharedMemory(const std::optional<std::string>& token) {
    const ky::Platform& platform = this->platform();
    const auto& options = state_->options_;
    if (!options || !options->useSharedMemory || options->enableDebug() ||
        !platform.hasSharedMemoryTransport())
        return false;
    const ky::Value published = state_->userDefaults_->objectForKey(ky::kSettingsSharedMemoryPathKey);
    if (!published.isString() || published.stringValue().empty()) return false;
    const std::string& path = published.stringValue();
    {
        ky::MutexLock lock(state_->sharedPathMutex_);
        // Only the last failed path is turned down, so a host that publishes a different one is
        // tried again.
        if (path == state_->failedSharedPath_) return false;
    }
    const ky::Data hello = helloLine(token);
    // Checked before dialling, so a hello that cannot be built neither marks the path as failed
    // nor counts as a fallback.
    if (hello.empty()) return false;
    // The broadcaster's state holds the link, so a strong pointer in the link's callback would
    // keep both alive in a cycle. Once the broadcaster is gone, the callback does nothing.
    const std::weak_ptr<KYScreenShareBroadcaster> weakSelf = weak_from_this();
    auto ended = [weakSelf](ky::BroadcasterSharedLink& link, const ky::Error& error) {
        if (auto self = weakSelf.lock()) self->sharedMemoryFailed(link, error);
    };
    ky::BroadcasterSharedLink::Outcome outcome;
    ky::Error error;
    std::optional<std::int64_t> peerUid;
    // A host that says nothing of what it holds gets the smallest ring.
    const ky::Value framesHeld = state_->userDefaults_->objectForKey(ky::kSettingsSharedMemoryFramesHeldKey);
    const std::uint32_t slotCount = ky::slotCountFor(framesHeld.isNumber() ? framesHeld.integerValue() : 0);
    auto link = ky::BroadcasterSharedLink::connect(platform, path, slotCount, token, hello, state_->counters_,
                                                   std::move(ended), &outcome, &error, &peerUid);
    if (!link) {
        {
            ky::MutexLock lock(state_->sharedPathMutex_);
            state_->failedSharedPath_ = path;
        }
        state_->counters_.add(state_->counters_.sharedMemoryFallbacks);
        // A refused peer raises two counts, this one and the fallback count above, so the refusals
        // here are part of the fallbacks and not in addition to them.
        if (outcome == ky::BroadcasterSharedLink::Outcome::OtherUser) {
            state_->counters_.add(state_->counters_.peersRefusedOtherUser);
            KYLog("Refused the shared-memory peer at %@ before sending anything: %@", path, error);
        } else {
            KYLog("Shared-memory connection to %@ not made, using TCP: %@", path, error);
        }
        return false;
    }
    KYLog("Client Success over shared memory at %@", path);
    state_->counters_.add(state_->counters_.connectionsMade);
    state_->counters_.add(state_->counters_.sharedMemoryConnectionsMade);
    // Cleared before the shared link is stored, so that the two are never both held.
    state_->serverSocket_.store(nullptr);
    state_->sharedLink_.store(std::move(link));
    return true;
}

std::int64_t KYScreenShareBroadcaster::sharedRingBytes() const {
    // The local pointer keeps the link alive while its count is read, even if another thread drops
    // it meanwhile.
    const auto link = state_->sharedLink_.load();
    return link ? static_cast<std::int64_t>(link->ringBytesWritten()) : 0;
}

void KYScreenShareBroadcaster::sharedMemoryFailed(const ky::BroadcasterSharedLink& link,
                                                  const ky::Error& error) {
    const auto ended =
        state_->sharedLink_.takeIf([&](const ky::BroadcasterSharedLink* held) { return held == &link; });
    // Only the link still held is acted on: a second report for the same link, or a late one for a
    // link already replaced, ends here without a fallback being counted or a new dial.
    if (!ended) return;
    {
        // A finished broadcast's connection ends with it (the host lets go of it on the finish): nothing
        // failed, and nothing falls back.
        ky::MutexLock lock(state_->lifecycleMutex_);
        // The link has already been taken out by now, so a finished broadcast still lets go of it,
        // but its path is not marked as failed.
        if (state_->finished_) return;
    }
    {
        ky::MutexLock lock(state_->sharedPathMutex_);
        // Recorded before the host is dialled again below, so that connectSharedMemory turns this
        // path down instead of repeating the failure.
        state_->failedSharedPath_ = link.path();
    }
    state_->counters_.add(state_->counters_.sharedMemoryFallbacks);
    KYLog("Shared-memory connection to %@ ended, going on over TCP: %@", link.path(), error);
    state_->linkWatch_.setWaitReason("the shared-memory connection to " + link.path() +
                                     " ended: " + error.description());
    // The host's TCP address is in the settings beside the path: dialled now, not at its next answer.
    hostPrepareToStart();
}

// Returns true only when the frame was handed to the link. The slot is claimed from inside the
// conversion, through the callback, because the size it needs is passed there.
bool KYScreenShareBroadcaster::sendVideoIntoSlot(ky::BroadcasterSharedLink& link,
                                                 const ky::PixelBuffer& pixelBuffer,
                                                 const std::optional<ky::Value>& orientation) {
    // The conversion writes into the slot itself; a frame that finds no free slot is not converted.
    std::optional<ky::BroadcasterSharedLink::SlotWrite> slot;
    const ky::Value info = KYSrceenVideoReceiver::writeI420VideoFrameFromPixelBuffer(
        pixelBuffer, targetFrameSize(), orientation,
        [&](int width, int height, std::size_t bytes) {
            slot = link.claimSlot(width, height, bytes);
            // The claim is kept in the outer variable, so the code after the conversion can tell
            // whether a slot was taken. A null pointer tells the conversion it has nowhere to
            // write.
            return slot ? slot->bytes : nullptr;
        },
        platform().clock());
    // Nothing was claimed, so there is nothing to give back.
    if (!slot) return false;
    // A slot was claimed but the info carries no width, so there is no picture to send. The slot
    // has to be abandoned here, or it would stay claimed with no message ever going out for it.
    if (info[KYScreenShareVideoFrameWidthKey].integerValue() == 0) {
        link.abandon(*slot);
        return false;
    }
    // Counted only past both checks, so a frame without a slot or without a picture does not show
    // up as converted.
    state_->counters_.add(state_->counters_.framesConverted);
    link.sendVideo(info, *slot, platform().clock().now());
    return true;
}
