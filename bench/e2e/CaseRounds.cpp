/*
 * Collects the raw figures of one case without averaging them: a SenderRun per path and round when
 * unthrottled, per-frame lists when paced. The same VideoRuns serves from the warm-up to the last
 * round, so the warm-up has to come first; its results are dropped.
 */
#include "e2e/CaseRounds.h"

namespace ky::e2e {

CaseRuns runCase(VideoRuns& runs, const Options& o) {
    // Warm-up: the allocators settle on their thresholds, the connections on their windows.
    for (const Path path : kPaths) runs.run(path, 32);

    CaseRuns result;
    for (std::uint64_t round = 0; round < o.rounds; ++round)
        for (std::size_t k = 0; k < kPathCount; ++k) {
            // Rotates the starting path so that none keeps the same place in a round: with four
            // paths, round 1 takes indices 1, 2, 3, 0.
            const Path path = kPaths[(round + k) % kPathCount];
            result.unthrottled[indexOf(path)].push_back(runs.run(path, o.frames));
        }
    for (const double fps : {30.0, 60.0}) {
        PacedRuns& paced = result.paced.emplace_back();
        paced.fps = fps;
        paced.frames = o.pacedFrames * o.pacedRounds;
        for (std::uint64_t round = 0; round < o.pacedRounds; ++round) {
            const InterleavedRun r = runs.interleave(o.pacedFrames, fps, round % kPathCount);
            auto append = [](std::vector<double>& to, const std::vector<double>& from) {
                to.insert(to.end(), from.begin(), from.end());
            };
            for (std::size_t i = 0; i < kPathCount; ++i) {
                append(paced.latenciesMs[i], r.latenciesMs[i]);
                append(paced.senderCpuMs[i], r.senderCpuMs[i]);
                append(paced.receiverCpuMs[i], r.receiverCpuMs[i]);
            }
        }
    }
    return result;
}

}  // namespace ky::e2e
