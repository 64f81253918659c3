#pragma once
// KYScreenShareBroadcasterProtocol: what the sample handler needs of the broadcaster it holds. The
// lifecycle operations come on the extension's calling thread, the three sends on the sample threads of
// the screen-recording service, hostPrepareToStart on the notification delivery thread.

#include "RURedOvarazEda/Broadcast/KYScreenShareBroadcasterStatistics.h"
#include "RURedOvarazEda/KYExport.h"
#include "RURedOvarazEda/Platform/KYSampleBuffer.h"

class KY_EXPORT KYScreenShareBroadcasterProtocol {
public:
    virtual ~KYScreenShareBroadcasterProtocol() = default;

    virtual void broadcastPaused() = 0;
    virtual void broadcastResumed() = 0;
    /// Tells the host the broadcast ended and drops the connection; may come more than once.
    virtual void broadcastFinished() = 0;
    /// Each sample buffer is borrowed for the call.
    virtual void sendVideoSampleBuffer(const ky::SampleBuffer& sampleBuffer) = 0;
    virtual void sendAudioAppSampleBuffer(const ky::SampleBuffer& sampleBuffer) = 0;
    virtual void sendAudioMicSampleBuffer(const ky::SampleBuffer& sampleBuffer) = 0;
    // initWithOptions: is each implementation's static factory, since a constructor cannot be virtual.
    /// The host has published its address: connect to it unless a connection exists.
    virtual void hostPrepareToStart() = 0;
    /// What the broadcaster has done so far; any thread.
    virtual KYScreenShareBroadcasterStatistics statistics() const = 0;
};
