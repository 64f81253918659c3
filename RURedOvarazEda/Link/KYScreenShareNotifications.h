#pragma once
// The six cross-process notification names, the shared-settings keys, and the fixed debug port.

#include <cstdint>
#include <optional>
#include <string>

#include "RURedOvarazEda/KYExport.h"

// "<prefix>.rtc.kit.screenshare.notification.<event>", one prefix for all six.
KY_EXPORT extern const char* const KYRTCScreenShareBroadcastStartedNotification;   // ...start
KY_EXPORT extern const char* const KYRTCScreenShareBroadcastFinishedNotification;  // ...finish
KY_EXPORT extern const char* const KYRTCScreenShareBroadcastPausedNotification;    // ...pause
KY_EXPORT extern const char* const KYRTCScreenShareBroadcastResumedNotification;   // ...resume
KY_EXPORT extern const char* const KYRTCScreenShareHostRequestStopNotification;    // ...host_request_stop
KY_EXPORT extern const char* const KYRTCScreenShareHostDidStartNotification;       // ...host_did_start

namespace ky {

/// `name` as the broadcasts of `appGroup` post and observe it: "<name>/<appGroup>", so that the apps (or
/// demo runs) of one machine that link this library never hear each other's broadcasts; `name` itself
/// when there is no app group.
KY_EXPORT std::string notificationName(const char* name, const std::optional<std::string>& appGroup);

/// Shared-settings keys the host writes on every broadcast start (besides the token key).
inline constexpr const char* kSettingsHostKey = "host";
inline constexpr const char* kSettingsPortKey = "port";

/// The port both sides use with their debug option on.
inline constexpr std::uint16_t kDebugPort = 8982;
/// The address the debug broadcaster dials.
inline constexpr const char* kDebugHost = "127.0.0.1";

}  // namespace ky
