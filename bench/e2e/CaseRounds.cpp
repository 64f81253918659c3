#include "e2e/CaseRounds.h"

namespace ky::e2e {

namespace {

std::size_t index(Path path) {
    return static_cast<std::size_t>(path);
}

}  // namespace

CaseRuns runCase(VideoRuns& runs, const Options& o) {
    // Warm-up: the allocators settle on their thresholds, the connections on their windows.
    for (const Path path : kPaths) runs.run(path, 32, 0);

    CaseRuns result;
    for (std::uint64_t round = 0; round < o.rounds; ++round)
        for (std::size_t k = 0; k < 3; ++k) {
            const Path path = kPaths[(round + k) % 3];
            result.unthrottled[index(path)].push_back(runs.run(path, o.frames, 0));
        }
    for (const double fps : {30.0, 60.0}) {
        PacedRuns& paced = result.paced.emplace_back();
        paced.fps = fps;
        paced.frames = o.pacedFrames * o.pacedRounds;
        for (std::uint64_t round = 0; round < o.pacedRounds; ++round)
            for (std::size_t k = 0; k < 3; ++k) {
                const Path path = kPaths[(round + k) % 3];
                const SenderRun r = runs.run(path, o.pacedFrames, fps);
                const std::size_t i = index(path);
                paced.latenciesMs[i].insert(paced.latenciesMs[i].end(), r.receiver.latenciesMs.begin(),
                                            r.receiver.latenciesMs.end());
                paced.senderCpuMs[i].push_back(r.cpuPerFrameMs());
                paced.receiverCpuMs[i].push_back(r.receiver.cpuPerFrameMs());
            }
    }
    return result;
}

}  // namespace ky::e2e
