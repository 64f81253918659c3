/*
 * Prints the benchmark's results as text tables on stdout. A case's raw runs are reduced to one
 * figure per path, by a median over rounds or a percentile over pooled frames, and printRow then
 * sets the four figures side by side with their ratios and target verdicts. Audio has a simpler
 * table of two paths and one ratio. The verdicts are only printed: nothing here returns them or
 * stops the run on a miss.
 */
#include "e2e/Report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace ky::e2e {

namespace {

// Nearest-rank pick with no interpolation: for 240 values and p = 0.99, 0.99 * 239 = 236.61 rounds
// to index 237, the third largest. `values` is a copy, so sorting it leaves the caller's list in
// its order.
double percentile(std::vector<double> values, double p) {
    if (values.empty()) return NAN;
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(std::lround(p * static_cast<double>(values.size() - 1)))];
}

double median(std::vector<double> values) {
    return percentile(std::move(values), 0.5);
}

template <typename Figure>
double medianOf(const std::vector<SenderRun>& runs, Figure figure) {
    std::vector<double> values;
    for (const SenderRun& r : runs) values.push_back(figure(r));
    return median(values);
}

// A ratio's column and its target's: -1 none; 0 the figure itself must be 0.
void printTarget(double figure, double ratio, double target) {
    // A ratio over a zero floor is infinite or NaN, and isfinite makes both count as missed. The
    // zero target looks at the figure instead, since 0 / 0 would say nothing about it.
    if (target > 0)
        std::printf("  <= %.2f %-6s", target, std::isfinite(ratio) && ratio <= target ? "met" : "MISSED");
    else if (target == 0)
        std::printf("  == 0 %-8s", figure == 0 ? "met" : "MISSED");
    else
        std::printf("  %-14s", "");
}

// Leaves the column blank for a floor of 0, as page faults may have, and for a NaN floor, which
// also fails the comparison; the padding keeps later columns in line.
void printRatio(double figure, double floor) {
    if (floor > 0)
        std::printf(" %7.3f", figure / floor);
    else
        std::printf(" %7s", "");
}

// One figure of the four paths (indexed by Path), with the library's ratios to each floor and shared
// memory's to the two-call floor (the plain reader's, for the receiver), each with its target.
struct Targets {
    // Both default to no target, so a row given `{}` shows its ratios without a verdict.
    double library = -1;
    double sharedMemory = -1;
};
// Both verdicts are judged against the two-call floor; the ratio to the fewer-pass floor is there
// for information. For example, a library figure of 1.6 ms over a two-call floor of 2.0 ms prints
// 0.800 and meets a target of 0.85.
void printRow(const char* what, const double (&figure)[kPathCount], Targets targets) {
    const double twoCalls = figure[indexOf(Path::TwoCallFloor)];
    const double fewer = figure[indexOf(Path::FewerPassFloor)];
    const double library = figure[indexOf(Path::Library)];
    const double shm = figure[indexOf(Path::SharedMemory)];
    std::printf("  %-36s %9.3f %9.3f %9.3f %9.3f", what, twoCalls, fewer, library, shm);
    printRatio(library, twoCalls);
    printRatio(library, fewer);
    printTarget(library, library / twoCalls, targets.library);
    printRatio(shm, twoCalls);
    printTarget(shm, shm / twoCalls, targets.sharedMemory);
    std::printf("\n");
}

}  // namespace

// A negative `senderCore` means that the processes are not pinned. The temporary string behind
// c_str() lives until the end of the whole printf statement, so the pointer is valid while it is
// printed.
void printHeading(const Options& o, int senderCore, int hostCore) {
    std::printf(
        "End-to-end benchmark, one run. Ratios are the library's (over TCP, or shm) / floor. Unthrottled: "
        "%llu rounds of %llu frames\n"
        "per path, at most %llu in flight (1 on shm); paced: %llu rounds of %llu frames per path and rate, "
        "the paths\n"
        "taking the frames in turn. %s\n",
        static_cast<unsigned long long>(o.rounds), static_cast<unsigned long long>(o.frames),
        static_cast<unsigned long long>(o.window), static_cast<unsigned long long>(o.pacedRounds),
        static_cast<unsigned long long>(o.pacedFrames),
        senderCore >= 0 ? ("Broadcaster on core " + std::to_string(senderCore) + ", host on core " +
                           std::to_string(hostCore) + ".")
                              .c_str()
                        : "Not pinned.");
}

void printCaseTitle(const Case& c, std::size_t sourceFrames, std::size_t payloadBytes) {
    std::printf("\n%dx%d (stride %zu) -> %dx%d: %zu cold source frames, %zu payload bytes\n", c.W, c.H,
                c.stride, c.w, c.h, sourceFrames, payloadBytes);
}

// Prints the unthrottled table first, then one block for each paced rate. The two differ in how
// they reduce: unthrottled figures are computed per run and the median run is shown, while paced
// ones are taken over the frames of all rounds together.
void printCase(const CaseRuns& runs) {
    const auto& u = runs.unthrottled;
    auto row = [&](const char* what, auto figure, Targets targets) {
        double figures[kPathCount];
        for (const Path path : kPaths) figures[indexOf(path)] = medianOf(u[indexOf(path)], figure);
        printRow(what, figures, targets);
    };
    std::printf("  %-36s %9s %9s %9s %9s %7s %7s  %-14s %7s  %s\n", "unthrottled, median of rounds",
                "2 calls", "fewer", "library", "shm", "lib/2c", "lib/few", "library target", "shm/2c",
                "shm target");
    row("sender CPU per frame (ms)", [](const SenderRun& r) { return r.cpuPerFrameMs(); }, {0.85, 0.45});
    row("receiver CPU per frame (ms)", [](const SenderRun& r) { return r.receiver.cpuPerFrameMs(); },
        {1.05, 0.25});
    // Subtracts within each run before the median is taken, so both terms come from the same
    // round.
    row("  less the receiver's read of the frame",
        [](const SenderRun& r) { return r.receiver.cpuPerFrameMs() - r.receiver.readPerFrameMs(); }, {});
    auto bare = [](const SenderRun& r) { return r.perFrame(r.convertingNs) / 1e6; };
    auto cpu = [](const SenderRun& r) { return r.cpuPerFrameMs(); };
    const auto& twoCalls = u[indexOf(Path::TwoCallFloor)];
    const auto& fewer = u[indexOf(Path::FewerPassFloor)];
    std::printf("  %-36s %9.3f %9.3f\n", "  floor sender: the libyuv calls (ms)", medianOf(twoCalls, bare),
                medianOf(fewer, bare));
    // What remains of the floor sender's CPU once the conversion is taken off. It is a difference
    // of two medians, which may come from different rounds.
    std::printf("  %-36s %9.3f %9.3f\n", "  floor sender: writev, the rest (ms)",
                medianOf(twoCalls, cpu) - medianOf(twoCalls, bare),
                medianOf(fewer, cpu) - medianOf(fewer, bare));
    // Targets of 0 ask for no faults at all, whatever the floors show.
    row("sender page faults per frame", [](const SenderRun& r) { return r.perFrame(r.used.faults); }, {0, 0});
    row("receiver page faults per frame",
        [](const SenderRun& r) { return r.receiver.perFrame(r.receiver.used.faults); }, {});
    row("sender context switches per frame", [](const SenderRun& r) { return r.perFrame(r.used.switches); },
        {});
    row("receiver context switches per frame",
        [](const SenderRun& r) { return r.receiver.perFrame(r.receiver.used.switches); }, {});

    for (const PacedRuns& p : runs.paced) {
        std::printf("  %.0f frames per second, %llu frames each\n", p.fps,
                    static_cast<unsigned long long>(p.frames));
        auto paced = [&](const char* what, const std::vector<double>(&values)[kPathCount], auto figure,
                         Targets targets) {
            double figures[kPathCount];
            for (std::size_t i = 0; i < kPathCount; ++i) figures[i] = figure(values[i]);
            printRow(what, figures, targets);
        };
        auto p50 = [](const std::vector<double>& v) { return percentile(v, 0.5); };
        auto p99 = [](const std::vector<double>& v) { return percentile(v, 0.99); };
        auto mid = [](const std::vector<double>& v) { return median(v); };
        paced("latency p50 (ms)", p.latenciesMs, p50, {1.10, 0.25});
        // The -1 leaves the library's p99 without a target; only shared memory's is judged.
        paced("latency p99 (ms)", p.latenciesMs, p99, {-1, 0.5});
        paced("sender CPU per frame (ms)", p.senderCpuMs, mid, {});
        paced("receiver CPU per frame (ms)", p.receiverCpuMs, mid, {});
    }
}

// Splits the broadcaster's CPU into three parts that add up to its row. With 5 s of audio, 120 ms
// for the process, 90 for the calling thread and 70 inside the pushes, the rows read 24 in total,
// then 14 for pushes, 4 for pacing and 6 for other threads.
void printAudio(const AudioFigures& a) {
    const double s = a.audioSeconds;
    std::printf(
        "\nAudio, %.1f s on each path: an application push (1024 frames, 44100 Hz stereo) with a microphone\n"
        "push every 23.2 ms, resampled to 48000 Hz, mixed, sent; rounds of a second, the paths taking "
        "turns\n",
        s);
    std::printf("  %-40s %9s %9s %7s\n", "per second of audio (ms of CPU)", "floor", "library", "ratio");
    auto row = [s](const char* what, double floor, double library) {
        // The ratio can use the undivided totals because both paths pushed the same `s` seconds of
        // audio.
        std::printf("  %-40s %9.3f %9.3f %7.3f\n", what, floor / s, library / s, library / floor);
    };
    const AudioUse &f = a.floor, &l = a.library;
    row("broadcaster", f.senderCpuMs, l.senderCpuMs);
    row("  of which the pushes (calling thread)", f.pushCpuMs, l.pushCpuMs);
    row("  of which the pacing's sleeps", f.threadCpuMs - f.pushCpuMs, l.threadCpuMs - l.pushCpuMs);
    row("  of which the other threads", f.senderCpuMs - f.threadCpuMs, l.senderCpuMs - l.threadCpuMs);
    row("host (the library's: its ring and pulls too)", f.hostCpuMs, l.hostCpuMs);
    // The floor's column stays empty here, since its host drains a socket and makes no pulls.
    std::printf("  %-40s %9s %9llu of %llu\n", "pulls that found a whole 10 ms block", "",
                static_cast<unsigned long long>(a.fullPulls), static_cast<unsigned long long>(a.pulls));
}

}  // namespace ky::e2e
