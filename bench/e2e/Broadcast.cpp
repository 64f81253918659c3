/*
 * Brings up the sender side of a run and waits until it is usable. The sample handler's shared
 * instance holds the TCP broadcast between startBroadcast and finishBroadcast, while the
 * shared-memory broadcaster is built directly and reached through the returned pointer. Both
 * starts poll for their connection and end the process through fail if it does not come.
 */
#include "e2e/Broadcast.h"

#include <chrono>
#include <thread>

#include "RURedOvarazEda/Broadcast/KYScreenShareSampleHandler.h"
#include "e2e/Fail.h"

namespace ky::e2e {

std::shared_ptr<KYScreenShareBroadcaster> startBroadcast(const std::string& appGroup) {
    auto options = std::make_shared<KYScreenShareBroadcasterOptions>();
    options->appGroup = appGroup;
    // These runs measure the TCP link.
    options->useSharedMemory = false;
    options->needAudioSampleBuffer = true;
    options->needMicAudioSampleBuffer = true;
    options->desiredSampleRate = 48000;
    auto handler = KYScreenShareSampleHandler::sharedInstance();
    handler->broadcastStartedWithSetupInfo(options);
    auto broadcaster = std::dynamic_pointer_cast<KYScreenShareBroadcaster>(handler->broadcaster());
    // The null test comes first: a failed cast leaves `broadcaster` null, which counts as not
    // connected and ends in fail after the wait.
    auto connected = [&] {
        return broadcaster && broadcaster->serverSocket() && broadcaster->serverSocket()->isConnected();
    };
    // 1000 tries of 10 ms bound the wait at about 10 s; once connected, the loop ends without
    // another sleep.
    for (int i = 0; i < 1000 && !connected(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!connected()) fail("the broadcaster did not connect to the host");
    return broadcaster;
}

std::shared_ptr<KYScreenShareBroadcaster> startSharedMemoryBroadcaster(const std::string& appGroup) {
    auto options = std::make_shared<KYScreenShareBroadcasterOptions>();
    options->appGroup = appGroup;
    options->useSharedMemory = true;
    auto broadcaster = KYScreenShareBroadcaster::initWithOptions(options);
    // Its started notification has the host publish its path; no sample handler hears the answer here,
    // so the broadcaster reads the settings until it has connected.
    for (int i = 0; i < 1000 && !broadcaster->statistics().sharedMemoryTransport; ++i) {
        broadcaster->hostPrepareToStart();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!broadcaster->statistics().sharedMemoryTransport)
        fail("the shared-memory broadcaster did not connect to the host");
    return broadcaster;
}

void finishBroadcast() {
    KYScreenShareSampleHandler::sharedInstance()->broadcastFinished();
}

}  // namespace ky::e2e
