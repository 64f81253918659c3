#pragma once
// The rounds of one case: a warm-up of every path, then unthrottled rounds and paced rounds at 30 and 60
// frames a second, interleaved (each round runs every path, each round starting with the next one).

#include <cstdint>
#include <vector>

#include "e2e/Options.h"
#include "e2e/VideoRun.h"

namespace ky::e2e {

// Indexed by Path.
struct PacedRuns {
    double fps = 0;
    std::uint64_t frames = 0;  // per path
    std::vector<double> latenciesMs[3];
    std::vector<double> senderCpuMs[3];
    std::vector<double> receiverCpuMs[3];
};
struct CaseRuns {
    std::vector<SenderRun> unthrottled[3];
    std::vector<PacedRuns> paced;
};

CaseRuns runCase(VideoRuns& runs, const Options& o);

}  // namespace ky::e2e
