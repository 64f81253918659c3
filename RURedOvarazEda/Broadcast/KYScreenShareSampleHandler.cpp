#include "RURedOvarazEda/Broadcast/KYScreenShareSampleHandler.h"

#include "RURedOvarazEda/Broadcast/KYScreenShareBroadcaster.h"
#include "RURedOvarazEda/Core/KYErrorDomains.h"
#include "RURedOvarazEda/Link/KYBroadcastIdentity.h"
#include "RURedOvarazEda/Link/KYScreenShareNotifications.h"
#include "RURedOvarazEda/Platform/KYLog.h"
#include "RURedOvarazEda/Platform/KYPlatform.h"

namespace {
constexpr const char* kScreenShareEndedKey = "屏幕共享已结束。";
}  // namespace

std::shared_ptr<KYScreenShareSampleHandler> KYScreenShareSampleHandler::sharedInstance() {
    // Never destroyed: a notification may still be delivered to it while the process exits.
    static const auto* const instance =
        new std::shared_ptr<KYScreenShareSampleHandler>(new KYScreenShareSampleHandler());
    return *instance;
}

std::shared_ptr<KYScreenShareBroadcasterProtocol> KYScreenShareSampleHandler::broadcaster() const {
    return broadcaster_.load();
}

void KYScreenShareSampleHandler::setBroadcaster(
    std::shared_ptr<KYScreenShareBroadcasterProtocol> broadcaster) {
    broadcaster_.store(std::move(broadcaster));
}

KYScreenShareBroadcasterStatistics KYScreenShareSampleHandler::statistics() const {
    const auto b = broadcaster();
    return b ? b->statistics() : KYScreenShareBroadcasterStatistics{};
}

void KYScreenShareSampleHandler::broadcastStartedWithSetupInfo(
    std::shared_ptr<KYScreenShareBroadcasterOptions> setupInfo) {
    if (!setupInfo) setupInfo = std::make_shared<KYScreenShareBroadcasterOptions>();
    // Observing first: making the broadcaster posts the started notification, and a host that answers
    // before the observer is in place would go unheard (a notification nobody observes is lost), leaving
    // the broadcast unconnected for good.
    // Only the host of this broadcast's app group is heard; an earlier start's group is heard no more.
    ky::NotificationCenter& center = ky::Platform::current().notifications();
    center.removeEveryObserver(this);
    const std::optional<std::string> appGroup = setupInfo->appGroup;
    center.addObserver(this, ky::hostRequestStopCallback,
                       ky::notificationName(KYRTCScreenShareHostRequestStopNotification, appGroup));
    center.addObserver(this, ky::hostDidStartCallback,
                       ky::notificationName(KYRTCScreenShareHostDidStartNotification, appGroup));
    {
        ky::MutexLock lock(startMutex_);
        starting_ = true;
        hostDidStartWhileStarting_ = false;
    }
    // The previous broadcaster goes only once the new one is made and stored.
    auto broadcaster = KYScreenShareBroadcaster::initWithOptions(std::move(setupInfo));
    // A host that follows a newer broadcast of the group asks this one alone to stop. It can only ask once
    // this broadcaster's hello reached it, which the connect below, or a later one, sends.
    center.addObserver(this, ky::hostRequestStopCallback,
                       ky::broadcastNotificationName(KYRTCScreenShareHostRequestStopNotification, appGroup,
                                                     broadcaster->identity().id));
    setBroadcaster(broadcaster);
    bool answered = false;
    {
        ky::MutexLock lock(startMutex_);
        starting_ = false;
        answered = hostDidStartWhileStarting_;
    }
    // The host answered while the broadcaster was being made: the answer is the new broadcaster's.
    if (answered) broadcaster->hostPrepareToStart();
}

void KYScreenShareSampleHandler::broadcastPaused() {
    if (auto b = broadcaster()) b->broadcastPaused();
}

void KYScreenShareSampleHandler::broadcastResumed() {
    if (auto b = broadcaster()) b->broadcastResumed();
}

void KYScreenShareSampleHandler::broadcastFinished() {
    ky::Platform::current().notifications().removeEveryObserver(this);
    if (auto b = broadcaster()) b->broadcastFinished();
}

void KYScreenShareSampleHandler::processSampleBuffer(const ky::SampleBuffer& sampleBuffer,
                                                     std::int64_t type) {
    auto b = broadcaster();
    if (!b) return;
    switch (type) {
        case ky::RPSampleBufferTypeVideo:
            b->sendVideoSampleBuffer(sampleBuffer);
            break;
        case ky::RPSampleBufferTypeAudioApp:
            b->sendAudioAppSampleBuffer(sampleBuffer);
            break;
        case ky::RPSampleBufferTypeAudioMic:
            b->sendAudioMicSampleBuffer(sampleBuffer);
            break;
        default:
            break;
    }
}

void KYScreenShareSampleHandler::finishBroadcastWithError(const ky::Error& error) {
    KYLog("finishBroadcastWithError:%@", error);
    if (auto b = broadcaster()) b->broadcastFinished();
    FinishBroadcastHandler handler;
    {
        ky::MutexLock lock(handlerMutex_);
        handler = finishBroadcastHandler_;
    }
    if (handler) handler(error);
}

void KYScreenShareSampleHandler::hostPostDidStartScreenShareNotification(const ky::Value* userInfo) {
    (void)userInfo;
    {
        ky::MutexLock lock(startMutex_);
        if (starting_) {
            hostDidStartWhileStarting_ = true;  // for the broadcaster being made, not the one in place
            return;
        }
    }
    if (auto b = broadcaster()) b->hostPrepareToStart();
}

void KYScreenShareSampleHandler::setFinishBroadcastHandler(FinishBroadcastHandler handler) {
    ky::MutexLock lock(handlerMutex_);
    finishBroadcastHandler_ = std::move(handler);
}

namespace ky {

void hostRequestStopCallback(NotificationCenter& center, void* observer, const std::string& name,
                             const void* object, const Value* userInfo) {
    (void)center, (void)name, (void)object, (void)userInfo;
    if (!Platform::current().system().isIOS11OrLater()) return;
    Error error{kSampleHandlerErrorDomain, kHostRequestedStopCode, Value(Value::Dictionary{})};
    error.userInfo.set(kLocalizedFailureReasonErrorKey,
                       Platform::current().localization().localizedString(kScreenShareEndedKey, "", ""));
    static_cast<KYScreenShareSampleHandler*>(observer)->finishBroadcastWithError(error);
}

void hostDidStartCallback(NotificationCenter& center, void* observer, const std::string& name,
                          const void* object, const Value* userInfo) {
    (void)center, (void)name, (void)object;
    if (!Platform::current().system().isIOS11OrLater()) return;
    static_cast<KYScreenShareSampleHandler*>(observer)->hostPostDidStartScreenShareNotification(userInfo);
}

}  // namespace ky
