#pragma once
// The broadcast this process runs through the real sample handler: started with audio and the
// microphone at 48000 Hz, connected to the host through the real handshake, and finished; and a second
// broadcaster beside it on the shared-memory transport.

#include <memory>
#include <string>

#include "RURedOvarazEda/Broadcast/KYScreenShareBroadcaster.h"

namespace ky::e2e {

/// Starts the broadcast for `appGroup` and waits, bounded, until its broadcaster is connected to the host
/// over TCP.
std::shared_ptr<KYScreenShareBroadcaster> startBroadcast(const std::string& appGroup);
/// A second broadcaster of its own, for `appGroup` (another group, whose host offers shared memory),
/// connected over shared memory (bounded wait). Video only: it is the sample handler's broadcaster that
/// takes the audio runs.
std::shared_ptr<KYScreenShareBroadcaster> startSharedMemoryBroadcaster(const std::string& appGroup);
void finishBroadcast();

}  // namespace ky::e2e
