/*
 * Holds the notification names and scopes them to an app group; poster and observer must pass the
 * same group, or their names differ and nothing arrives.
 */
#include "RURedOvarazEda/Link/KYScreenShareNotifications.h"

#define KY_NOTIFICATION_PREFIX "com.ruredovarazeda.rtc.kit.screenshare.notification."

const char* const KYRTCScreenShareBroadcastStartedNotification = KY_NOTIFICATION_PREFIX "start";
const char* const KYRTCScreenShareBroadcastFinishedNotification = KY_NOTIFICATION_PREFIX "finish";
const char* const KYRTCScreenShareBroadcastPausedNotification = KY_NOTIFICATION_PREFIX "pause";
const char* const KYRTCScreenShareBroadcastResumedNotification = KY_NOTIFICATION_PREFIX "resume";
const char* const KYRTCScreenShareHostRequestStopNotification = KY_NOTIFICATION_PREFIX "host_request_stop";
const char* const KYRTCScreenShareHostDidStartNotification = KY_NOTIFICATION_PREFIX "host_did_start";

namespace ky {

std::string notificationName(const char* name, const std::optional<std::string>& appGroup) {
    std::string scoped(name);
    // Group "g" turns "x.start" into "x.start/g"; a group that is set but empty still adds the
    // slash.
    if (appGroup) scoped += "/" + *appGroup;
    return scoped;
}

}  // namespace ky
