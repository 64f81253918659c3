#include "Broadcast/KYScreenShareSampleHandler.h"

#include "Broadcast/KYScreenShareBroadcaster.h"
#include "Link/KYScreenShareNotifications.h"
#include "Platform/KYLog.h"
#include "Platform/KYPlatform.h"

namespace {
constexpr const char* kHandlerClassName = "KYScreenShareSampleHandler";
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

void KYScreenShareSampleHandler::broadcastStartedWithSetupInfo(
    std::shared_ptr<KYScreenShareBroadcasterOptions> setupInfo) {
    if (!setupInfo) setupInfo = std::make_shared<KYScreenShareBroadcasterOptions>();
    // The previous broadcaster goes only once the new one is made and stored.
    setBroadcaster(KYScreenShareBroadcaster::initWithOptions(std::move(setupInfo)));
    ky::NotificationCenter& center = ky::Platform::current().notifications();
    center.addObserver(this, ky::hostRequestStopCallback, KYRTCScreenShareHostRequestStopNotification);
    center.addObserver(this, ky::hostDidStartCallback, KYRTCScreenShareHostDidStartNotification);
}

void KYScreenShareSampleHandler::broadcastPaused() {
    if (auto b = broadcaster()) b->broadcastPaused();
}

void KYScreenShareSampleHandler::broadcastResumed() {
    if (auto b = broadcaster()) b->broadcastResumed();
}

void KYScreenShareSampleHandler::broadcastFinished() {
    ky::NotificationCenter& center = ky::Platform::current().notifications();
    center.removeObserver(this, KYRTCScreenShareHostRequestStopNotification);
    center.removeObserver(this, KYRTCScreenShareHostDidStartNotification);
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
        std::lock_guard lock(handlerMutex_);
        handler = finishBroadcastHandler_;
    }
    if (handler) handler(error);
}

void KYScreenShareSampleHandler::hostPostDidStartScreenShareNotification(const ky::Value* userInfo) {
    (void)userInfo;
    if (auto b = broadcaster()) b->hostPrepareToStart();
}

void KYScreenShareSampleHandler::setFinishBroadcastHandler(FinishBroadcastHandler handler) {
    std::lock_guard lock(handlerMutex_);
    finishBroadcastHandler_ = std::move(handler);
}

namespace ky {

void hostRequestStopCallback(NotificationCenter& center, void* observer, const std::string& name,
                             const void* object, const Value* userInfo) {
    (void)center, (void)name, (void)object, (void)userInfo;
    if (!Platform::current().system().isIOS11OrLater()) return;
    Error error{kHandlerClassName, 0, Value(Value::Dictionary{})};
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
