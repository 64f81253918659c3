#pragma once
// The rounds of one case: a warm-up of every path, then unthrottled rounds, interleaved (each round runs
// every path, each round starting with the next one), and paced rounds at 30 and 60 frames a second, each
// a run of all paths with their frames interleaved (each round starting with the next path).

#include <cstdint>
#include <vector>

#include "e2e/Options.h"
#include "e2e/VideoRun.h"

namespace ky::e2e {

// Indexed by Path.
struct PacedRuns {
    double fps = 0;
    std::uint64_t frames = 0;  // per path
    // Per frame, as InterleavedRun has them.
    std::vector<double> latenciesMs[kPathCount];
    std::vector<double> senderCpuMs[kPathCount];
    std::vector<double> receiverCpuMs[kPathCount];
};
struct CaseRuns {
    std::vector<SenderRun> unthrottled[kPathCount];
    std::vector<PacedRuns> paced;
};

CaseRuns runCase(VideoRuns& runs, const Options& o);

}  // namespace ky::e2e
