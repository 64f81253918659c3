#pragma once
// The library's statistics snapshots as the demo's stats files and progress lines carry them: one JSON
// key per count, named as in the snapshot's struct, the latencies under "latencyMs".

#include <nlohmann/json.hpp>

#include "RURedOvarazEda/Broadcast/KYScreenShareBroadcasterStatistics.h"
#include "RURedOvarazEda/Host/KYScreenShareHostStatistics.h"

namespace ky::demo {

/// "unconnected", "connecting", "connected" or "finished".
const char* connectionStateName(KYScreenShareBroadcasterConnectionState state);

nlohmann::json toJson(const KYScreenShareBroadcasterStatistics& s);
/// The counts; "latencyMs" holds p50, p95, p99, max, samples and windowSeconds.
nlohmann::json toJson(const KYScreenShareHostStatistics& s);

}  // namespace ky::demo
