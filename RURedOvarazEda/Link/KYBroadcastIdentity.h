#pragma once
// ky::BroadcastIdentity: which broadcast a broadcaster is, so that the host of an app group tells two
// broadcasters apart: the hello line names it, and the notifications that concern one broadcast only
// (its finish, pause and resume, the host's request that it stop) are posted under a name that carries
// its id as well as under the app group's. Pure values; any thread.

#include <optional>
#include <string>

#include "RURedOvarazEda/Core/KYValue.h"
#include "RURedOvarazEda/KYExport.h"

namespace ky {

struct KY_EXPORT BroadcastIdentity {
    /// 16 lower-case hex digits drawn at random: unique among the broadcasts of one machine, not secret.
    std::string id;
    /// When the broadcast began, in seconds of the media clock (one clock for every process of a machine).
    double startedAt = 0;

    /// A new broadcast's identity, begun at `now`.
    static BroadcastIdentity make(double now);
    /// The identity a hello header names; nothing when it names none, or not as this library writes it.
    static std::optional<BroadcastIdentity> of(const Value& header);
    /// Adds the identity's entries to a hello header.
    void addTo(Value& header) const;
    /// Whether this broadcast began after `other` (the ids break a tie), and so takes over from it.
    bool isNewerThan(const BroadcastIdentity& other) const;
    bool operator==(const BroadcastIdentity&) const = default;
};

/// `name` as posted for broadcast `broadcastId` of `appGroup` alone: notificationName's, then "#" and the id.
KY_EXPORT std::string broadcastNotificationName(const char* name, const std::optional<std::string>& appGroup,
                                                const std::string& broadcastId);

}  // namespace ky
