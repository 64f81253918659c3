/*
 * Turns the two statistics snapshots into JSON objects, picked by overload on the snapshot's type.
 * The counts are copied under their field names; the connection state goes in as a word, by way of
 * connectionStateName, and the host's latencies go into a nested object. Nothing is kept between
 * calls, so a result reflects just the snapshot passed in. ky-demo looks values up by such keys
 * with a default for absent ones, so a renamed key shows there as 0 and not as an error.
 */
#include "common/StatisticsJson.h"

namespace ky::demo {

const char* connectionStateName(KYScreenShareBroadcasterConnectionState state) {
    using State = KYScreenShareBroadcasterConnectionState;
    // Without a default label, a compiler that warns about unhandled enumerators can point here
    // when a state is added; a value outside the four cases reaches the return below the switch.
    switch (state) {
        case State::Unconnected:
            return "unconnected";
        case State::Connecting:
            return "connecting";
        case State::Connected:
            return "connected";
        case State::Finished:
            return "finished";
    }
    return "unknown";
}

nlohmann::json toJson(const KYScreenShareBroadcasterStatistics& s) {
    // nlohmann reads a braced list as an object only when every element is a pair starting with a
    // string; one entry of another shape would turn the whole result into an array. The default
    // object type sorts its keys, so the order here does not reach the output.
    return {{"framesOffered", s.framesOffered},
            {"framesDroppedByMemoryGuard", s.framesDroppedByMemoryGuard},
            {"framesDroppedByFrameRate", s.framesDroppedByFrameRate},
            {"framesConverted", s.framesConverted},
            {"framesDroppedUnconnected", s.framesDroppedUnconnected},
            {"appAudioBuffersTaken", s.appAudioBuffersTaken},
            {"micAudioBuffersTaken", s.micAudioBuffersTaken},
            {"audioBuffersDroppedByMemoryGuard", s.audioBuffersDroppedByMemoryGuard},
            {"audioBuffersDroppedUnconnected", s.audioBuffersDroppedUnconnected},
            {"audioBlocksMixed", s.audioBlocksMixed},
            {"audioBlocksDroppedUnconnected", s.audioBlocksDroppedUnconnected},
            {"videoMessagesWritten", s.videoMessagesWritten},
            {"audioMessagesWritten", s.audioMessagesWritten},
            {"bytesWritten", s.bytesWritten},
            {"writeFailures", s.writeFailures},
            {"residentBytesLast", s.residentBytesLast},
            {"residentBytesHighest", s.residentBytesHighest},
            {"connectionsMade", s.connectionsMade},
            {"connectionState", connectionStateName(s.connectionState)},
            {"sharedMemoryConnectionsMade", s.sharedMemoryConnectionsMade},
            {"sharedMemoryRingsMade", s.sharedMemoryRingsMade},
            {"sharedMemoryFramesWritten", s.sharedMemoryFramesWritten},
            {"sharedMemoryFramesDroppedNoSlot", s.sharedMemoryFramesDroppedNoSlot},
            {"sharedMemoryReleasesRefused", s.sharedMemoryReleasesRefused},
            {"sharedMemoryFallbacks", s.sharedMemoryFallbacks},
            {"sharedMemoryTransport", s.sharedMemoryTransport}};
}

nlohmann::json toJson(const KYScreenShareHostStatistics& s) {
    // The percentiles sit one level down: ky-demo fetches latencyMs as an object and then p50, p95
    // and p99 from it, so moving them to the top level would make its summary print 0.0 ms.
    return {{"connectionsAdmitted", s.connectionsAdmitted},
            {"peersRefusedSilent", s.peersRefusedSilent},
            {"peersRefusedNotAHeader", s.peersRefusedNotAHeader},
            {"peersRefusedMissingToken", s.peersRefusedMissingToken},
            {"peersRefusedWrongToken", s.peersRefusedWrongToken},
            {"peersCrowdedOut", s.peersCrowdedOut},
            {"broadcastsStarted", s.broadcastsStarted},
            {"broadcastsFinished", s.broadcastsFinished},
            {"broadcastsLost", s.broadcastsLost},
            {"videoFramesReceived", s.videoFramesReceived},
            {"audioBlocksReceived", s.audioBlocksReceived},
            {"bytesReceived", s.bytesReceived},
            {"messagesRefusedBadHeader", s.messagesRefusedBadHeader},
            {"messagesRefusedBadSize", s.messagesRefusedBadSize},
            {"messagesRefusedPeerCheck", s.messagesRefusedPeerCheck},
            {"audioPullsWhole", s.audioPullsWhole},
            {"audioPullsShort", s.audioPullsShort},
            {"audioRingBytes", s.audioRingBytes},
            {"sharedMemoryConnectionsAdmitted", s.sharedMemoryConnectionsAdmitted},
            {"sharedMemoryPeersRefusedOtherUser", s.sharedMemoryPeersRefusedOtherUser},
            {"sharedMemoryRingsRefused", s.sharedMemoryRingsRefused},
            {"sharedMemoryVideoFramesReceived", s.sharedMemoryVideoFramesReceived},
            {"sharedMemoryAudioBlocksReceived", s.sharedMemoryAudioBlocksReceived},
            {"sharedMemoryReleasesUnsent", s.sharedMemoryReleasesUnsent},
            {"latencyMs",
             {{"p50", s.latencyP50Ms},
              {"p95", s.latencyP95Ms},
              {"p99", s.latencyP99Ms},
              {"max", s.latencyMaxMs},
              {"samples", s.latencySamples},
              {"windowSeconds", s.latencyWindowSeconds}}}};
}

}  // namespace ky::demo
