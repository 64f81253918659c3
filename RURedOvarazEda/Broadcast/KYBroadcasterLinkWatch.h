#pragma once
// ky::BroadcasterLinkWatch: what the broadcaster's link tick does, decided from the time and where the
// link stands, knowing no socket: while there is no connection, the repeated started notification (so
// that a host that is up, or one started later, answers) and the waiting line that says why (once, again
// every kWaitingLogInterval while it lasts, and at once when the reason changes); while connected and not
// paused, a keepalive line after kKeepaliveAfter without a message, so that the host can tell a quiet
// broadcaster from a hung one. tick runs on the broadcaster's link queue only; the reason may be set from
// any thread.

#include <optional>
#include <string>

#include "RURedOvarazEda/Core/KYMutex.h"

namespace ky {

class BroadcasterLinkWatch {
public:
    /// Seconds without a message on a connection before a keepalive line goes out.
    static constexpr double kKeepaliveAfter = 1;
    /// Seconds between two waiting lines for one reason.
    static constexpr double kWaitingLogInterval = 10;

    /// The waiting reason before anything else is known.
    static constexpr const char* kNoAnswerYet = "no answer from the host yet";

    struct Link {
        bool hasConnection = false;  // one is up or being set up
        bool connected = false;      // it is up
        bool paused = false;
        double lastWriteAt = 0;  // media clock seconds of the connection's last message
    };
    struct Actions {
        bool announce = false;
        bool keepalive = false;
        std::optional<std::string> waitingLine;
    };

    /// Why the broadcaster has no connection, worded for the log; replaces the reason before it. Any
    /// thread.
    void setWaitReason(std::string reason);
    /// What to do at `now` (media clock seconds). Link queue only.
    Actions tick(double now, const Link& link);

private:
    Mutex mutex_;
    std::string reason_ KY_GUARDED_BY(mutex_) = kNoAnswerYet;
    // The link queue's: the waiting spell under way, if any.
    bool waiting_ = false;
    double loggedAt_ = 0;
    std::string loggedReason_;
};

}  // namespace ky
