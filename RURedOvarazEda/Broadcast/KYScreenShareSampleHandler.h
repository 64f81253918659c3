#pragma once
// KYScreenShareSampleHandler: the library's entry point in the broadcast extension. The extension's own
// sample handler forwards the screen-recording service's lifecycle events and every sample buffer to the
// shared instance, on whatever threads the service uses; the two host signals arrive on the notification
// delivery thread. Holds one broadcaster per broadcast, published atomically.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "RURedOvarazEda/Broadcast/KYScreenShareBroadcasterOptions.h"
#include "RURedOvarazEda/Broadcast/KYScreenShareBroadcasterProtocol.h"
#include "RURedOvarazEda/Core/KYError.h"
#include "RURedOvarazEda/Core/KYLockedSharedPtr.h"
#include "RURedOvarazEda/Core/KYMutex.h"
#include "RURedOvarazEda/Core/KYValue.h"
#include "RURedOvarazEda/KYExport.h"
#include "RURedOvarazEda/Platform/KYNotificationCenter.h"
#include "RURedOvarazEda/Platform/KYSampleBuffer.h"

class KY_EXPORT KYScreenShareSampleHandler {
public:
    /// The one instance of the process, made on first use and never destroyed (the notification center
    /// holds a plain pointer to it).
    static std::shared_ptr<KYScreenShareSampleHandler> sharedInstance();
    KYScreenShareSampleHandler(const KYScreenShareSampleHandler&) = delete;
    KYScreenShareSampleHandler& operator=(const KYScreenShareSampleHandler&) = delete;

    /// The current broadcast's broadcaster; null until the first start. A finished one stays until the
    /// next start replaces it.
    std::shared_ptr<KYScreenShareBroadcasterProtocol> broadcaster() const;
    void setBroadcaster(std::shared_ptr<KYScreenShareBroadcasterProtocol> broadcaster);
    /// The current broadcaster's statistics (a new broadcast starts from zero); all zeros before the
    /// first start. Any thread.
    KYScreenShareBroadcasterStatistics statistics() const;

    /// Starts observing the host's two signals, then makes a new KYScreenShareBroadcaster with `setupInfo`
    /// (the broadcaster's options; nil gives the defaults), which tells the host, and replaces the previous
    /// one. Observing comes first so that the host's answer cannot arrive unheard; an answer that comes
    /// while the new broadcaster is being made goes to it once it is in place.
    void broadcastStartedWithSetupInfo(std::shared_ptr<KYScreenShareBroadcasterOptions> setupInfo);
    void broadcastPaused();
    void broadcastResumed();
    /// Stops observing the host's signals and finishes the broadcaster, which stays in place.
    void broadcastFinished();
    /// Routes by the service's type: 1 video, 2 application audio, 3 microphone audio; any other type,
    /// or a buffer before the first start, is ignored. `sampleBuffer` is borrowed for the call.
    void processSampleBuffer(const ky::SampleBuffer& sampleBuffer, std::int64_t type);
    /// Logs "finishBroadcastWithError:%@", finishes the broadcaster, then hands `error` to the finish
    /// handler. The observers stay; ending the system broadcast is the embedding extension's business.
    void finishBroadcastWithError(const ky::Error& error);
    /// The host has published its address: the broadcaster connects. `userInfo` is ignored.
    void hostPostDidStartScreenShareNotification(const ky::Value* userInfo);

    /// How the embedding extension learns that the broadcast is to end (the host asked for it, or the
    /// extension itself called finishBroadcastWithError): called with the error after the broadcaster
    /// finished, on the thread of finishBroadcastWithError (the notification thread for a host request).
    /// The extension ends the system broadcast there, with this error. Empty: nobody is told.
    using FinishBroadcastHandler = std::function<void(const ky::Error& error)>;
    void setFinishBroadcastHandler(FinishBroadcastHandler handler);

private:
    KYScreenShareSampleHandler() = default;

    ky::LockedSharedPtr<KYScreenShareBroadcasterProtocol> broadcaster_;
    mutable ky::Mutex handlerMutex_;
    FinishBroadcastHandler finishBroadcastHandler_ KY_GUARDED_BY(handlerMutex_);
    // A broadcaster being made, and whether the host's did-start signal came meanwhile.
    ky::Mutex startMutex_;
    bool starting_ KY_GUARDED_BY(startMutex_) = false;
    bool hostDidStartWhileStarting_ KY_GUARDED_BY(startMutex_) = false;
};

namespace ky {

/// The host-request-stop callback: on iOS 11 or later, finishBroadcastWithError on `observer` (the sample
/// handler) with the error of domain "KYScreenShareSampleHandler", code 0, and the localized failure reason
/// "屏幕共享已结束。".
KY_EXPORT void hostRequestStopCallback(NotificationCenter& center, void* observer, const std::string& name,
                                       const void* object, const Value* userInfo);
/// The host-did-start callback: on iOS 11 or later, hostPostDidStartScreenShareNotification on `observer`.
KY_EXPORT void hostDidStartCallback(NotificationCenter& center, void* observer, const std::string& name,
                                    const void* object, const Value* userInfo);

}  // namespace ky
