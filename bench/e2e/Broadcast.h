#pragma once
// The broadcast this process runs through the real sample handler: started with audio and the
// microphone at 48000 Hz, connected to the host through the real handshake, and finished.

#include <memory>
#include <string>

#include "RURedOvarazEda/Broadcast/KYScreenShareBroadcaster.h"

namespace ky::e2e {

/// Starts the broadcast for `appGroup` and waits, bounded, until its broadcaster is connected to the host.
std::shared_ptr<KYScreenShareBroadcaster> startBroadcast(const std::string& appGroup);
void finishBroadcast();

}  // namespace ky::e2e
