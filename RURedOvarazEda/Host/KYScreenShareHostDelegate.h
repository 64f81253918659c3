#pragma once
// KYScreenShareHostDelegate: the app's receiver of the host's callbacks. Every operation is optional: an
// empty function is one the delegate does not implement, and the host asks before each call. Lifecycle
// operations arrive on the notification thread, frame operations on the host's socket delegate queue
// (as its closures, on whichever thread runs them: the socket's own when the queue was idle),
// setting changes on the settings store's thread: a delegate must take calls from several threads, and
// changes its members only while no call can arrive.

#include <functional>
#include <memory>

#include "RURedOvarazEda/Core/KYError.h"
#include "RURedOvarazEda/Core/KYValue.h"
#include "RURedOvarazEda/Host/KYScreenShareAudioFrame.h"
#include "RURedOvarazEda/Host/KYScreenShareVideoFrame.h"

struct KYScreenShareHostDelegate {
    /// After the host listens, has published its address and posted the host-did-start signal.
    std::function<void()> onBroadcastStarted;
    std::function<void()> onBroadcastPaused;
    std::function<void()> onBroadcastResumed;
    /// Before the host closes its listener and frees the audio store. The notification can overtake the
    /// broadcaster's last frames on the socket; they are still taken and delivered while this runs, so a
    /// delegate that wants every frame may wait here (bounded) for the connection's end.
    std::function<void()> onBroadcastFinished;
    /// The broadcaster's connection ended without the finished notification and no broadcaster came
    /// back within 2 s (it was killed, say), or it sent nothing for 3 s while not paused (stopped or
    /// hung): the broadcast is over, and onBroadcastFinished follows. Called on the socket delegate queue.
    std::function<void()> onBroadcastLost;
    /// A broadcast started but the host's address could not be written to the app group's settings
    /// (the disk is full, the folder unusable), so the broadcaster was not told to connect; `error` says
    /// why. Once per broadcast, on the notification thread; each later started notification of the
    /// broadcaster tries again.
    std::function<void(const ky::Error& error)> onPublishFailed;
    /// Each video message (header entries plus the payload under "data"), and each new value of the
    /// shared setting "videoFrame".
    std::function<void(const ky::Value& info)> onReceiveVideoFrameInfo;
    /// Each audio message, and each new value of the shared setting "audioAppFrame".
    std::function<void(const ky::Value& info)> onReceiveAudioFrameInfo;
    /// Each video message as a frame, only when onReceiveVideoFrameInfo is not implemented.
    std::function<void(std::shared_ptr<KYScreenShareVideoFrame> frame)> onReceiveVideoFrame;
    /// Each audio message as a frame, only when onReceiveAudioFrameInfo is not implemented. With neither
    /// audio operation the audio goes to the host's store, for pullAudioData.
    std::function<void(std::shared_ptr<KYScreenShareAudioFrame> frame)> onReceiveAudioFrame;
};
