#pragma once
// KYScreenShareHostStatistics: what the host's link has seen since the host was made, as one snapshot
// (KYScreenShareHost::statistics, any thread).

#include <cstdint>

struct KYScreenShareHostStatistics {
    /// Connections whose first line proved them and which became the one read.
    std::uint64_t connectionsAdmitted = 0;
    /// Connections closed before they were admitted, by reason: no whole first line in time (or closed
    /// before one), a first line that is no header, a header without or with a wrong token, and
    /// connections closed to make room while the waiting set was full.
    std::uint64_t peersRefusedSilent = 0;
    std::uint64_t peersRefusedNotAHeader = 0;
    std::uint64_t peersRefusedMissingToken = 0;
    std::uint64_t peersRefusedWrongToken = 0;
    std::uint64_t peersCrowdedOut = 0;
    /// Broadcasts begun (a repeated started notification of a live one is not counted), ended by the
    /// finished notification, and ended because the broadcaster went away without it.
    std::uint64_t broadcastsStarted = 0;
    std::uint64_t broadcastsFinished = 0;
    std::uint64_t broadcastsLost = 0;
};
