/*
 * Prints the results as tables, reducing each figure to a median or percentile before it is
 * compared. Video rows go through printRow, which sets the library beside two floors and judges it
 * against a target. In the arrays of runs, index 0 is the two-call floor, 1 the floor with fewer
 * passes and 2 the library. Audio has one floor and no targets, so it formats its own rows.
 */
#include "e2e/Report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace ky::e2e {

namespace {

// Picks an existing value by nearest rank, without interpolating: of 9 values the median is index
// 4, and of 240 the 99th percentile is index 237, the third largest. With an even count the median
// is the upper of the two middle values, as index 1.5 of 4 values rounds to 2. The vector is taken
// by value, so the sort leaves the caller's order alone; an empty one gives NAN.
double percentile(std::vector<double> values, double p) {
    if (values.empty()) return NAN;
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(std::lround(p * static_cast<double>(values.size() - 1)))];
}

double median(std::vector<double> values) {
    return percentile(std::move(values), 0.5);
}

// The median is taken for each figure separately, so two rows of a table may stem from different
// rounds.
template <typename Figure>
double medianOf(const std::vector<SenderRun>& runs, Figure figure) {
    std::vector<double> values;
    for (const SenderRun& r : runs) values.push_back(figure(r));
    return median(values);
}

// One figure of the three paths, with the library's ratio to each floor; the target is for the ratio to
// the two-call floor (-1: none; 0: the figure itself must be 0).
void printRow(const char* what, double twoCalls, double fewerPasses, double library, double target) {
    // A floor of 0 makes this infinite or NAN. The column is then left blank, and the finite check
    // below turns a positive target into "MISSED" instead of comparing.
    const double ratio = library / twoCalls;
    std::printf("  %-36s %9.3f %9.3f %9.3f", what, twoCalls, fewerPasses, library);
    if (twoCalls > 0)
        std::printf(" %7.3f", ratio);
    else
        std::printf(" %7s", "");
    if (fewerPasses > 0)
        std::printf(" %7.3f", library / fewerPasses);
    else
        std::printf(" %7s", "");
    // The unrounded ratio is compared: 0.8504 against 0.85 prints as 0.850 and is still "MISSED".
    if (target > 0)
        std::printf("   <= %.2f %s", target, std::isfinite(ratio) && ratio <= target ? "met" : "MISSED");
    else if (target == 0)
        std::printf("   == 0 %s", library == 0 ? "met" : "MISSED");
    std::printf("\n");
}

}  // namespace

void printHeading(const Options& o, int senderCore, int hostCore) {
    std::printf(
        "End-to-end benchmark, one run. Ratios are library / floor. Unthrottled: %llu rounds of %llu frames\n"
        "per path, at most %llu in flight; paced: %llu rounds of %llu frames per path and rate, the paths\n"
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

void printCase(const CaseRuns& runs) {
    const auto& u = runs.unthrottled;
    // `figure` is auto because each lambda passed in has its own type; it is applied to all three
    // paths alike.
    auto row = [&](const char* what, auto figure, double target) {
        printRow(what, medianOf(u[0], figure), medianOf(u[1], figure), medianOf(u[2], figure), target);
    };
    std::printf("  %-36s %9s %9s %9s %7s %7s   %s\n", "unthrottled, median of rounds", "2 calls", "fewer",
                "library", "/2calls", "/fewer", "target");
    row(
        "sender CPU per frame (ms)", [](const SenderRun& r) { return r.cpuPerFrameMs(); }, 0.85);
    row(
        "receiver CPU per frame (ms)", [](const SenderRun& r) { return r.receiver.cpuPerFrameMs(); }, 1.05);
    // Nanoseconds to milliseconds. These two figures split the floor's sender CPU into conversion
    // and the rest, so they have no library column.
    auto bare = [](const SenderRun& r) { return r.perFrame(r.convertingNs) / 1e6; };
    auto cpu = [](const SenderRun& r) { return r.cpuPerFrameMs(); };
    std::printf("  %-36s %9.3f %9.3f\n", "  floor sender: the libyuv calls (ms)", medianOf(u[0], bare),
                medianOf(u[1], bare));
    // A difference of two medians, not the median of the differences, so that this row and the one
    // above add up to the floor's sender CPU.
    std::printf("  %-36s %9.3f %9.3f\n", "  floor sender: writev, the rest (ms)",
                medianOf(u[0], cpu) - medianOf(u[0], bare), medianOf(u[1], cpu) - medianOf(u[1], bare));
    // The target 0 is for the library's median: with 9 rounds, 5 without a fault are enough to
    // meet it.
    row(
        "sender page faults per frame", [](const SenderRun& r) { return r.perFrame(r.used.faults); }, 0);
    row(
        "receiver page faults per frame",
        [](const SenderRun& r) { return r.receiver.perFrame(r.receiver.used.faults); }, -1);
    row(
        "sender context switches per frame", [](const SenderRun& r) { return r.perFrame(r.used.switches); },
        -1);
    row(
        "receiver context switches per frame",
        [](const SenderRun& r) { return r.receiver.perFrame(r.receiver.used.switches); }, -1);

    for (const PacedRuns& p : runs.paced) {
        std::printf("  %.0f frames per second, %llu frames each\n", p.fps,
                    static_cast<unsigned long long>(p.frames));
        // Latency is judged at the median only; the 99th percentile rests on a few slow frames and
        // is printed without a target.
        printRow("latency p50 (ms)", percentile(p.latenciesMs[0], 0.5), percentile(p.latenciesMs[1], 0.5),
                 percentile(p.latenciesMs[2], 0.5), 1.10);
        printRow("latency p99 (ms)", percentile(p.latenciesMs[0], 0.99), percentile(p.latenciesMs[1], 0.99),
                 percentile(p.latenciesMs[2], 0.99), -1);
        printRow("sender CPU per frame (ms)", median(p.senderCpuMs[0]), median(p.senderCpuMs[1]),
                 median(p.senderCpuMs[2]), -1);
        printRow("receiver CPU per frame (ms)", median(p.receiverCpuMs[0]), median(p.receiverCpuMs[1]),
                 median(p.receiverCpuMs[2]), -1);
    }
}

void printAudio(const AudioFigures& a) {
    const double s = a.audioSeconds;
    std::printf(
        "\nAudio, %.1f s on each path: an application push (1024 frames, 44100 Hz stereo) with a microphone\n"
        "push every 23.2 ms, resampled to 48000 Hz, mixed, sent; rounds of a second, the paths taking "
        "turns\n",
        s);
    std::printf("  %-40s %9s %9s %7s\n", "per second of audio (ms of CPU)", "floor", "library", "ratio");
    // Both columns are divided by the seconds of audio, so 50 ms of CPU over 5 s prints as 10.000;
    // the ratio needs no such scaling.
    auto row = [s](const char* what, double floor, double library) {
        std::printf("  %-40s %9.3f %9.3f %7.3f\n", what, floor / s, library / s, library / floor);
    };
    const AudioUse &f = a.floor, &l = a.library;
    row("broadcaster", f.senderCpuMs, l.senderCpuMs);
    // The three parts add up to the broadcaster's row, as each wider measure has the narrower one
    // taken off: with 50 ms for the process, 30 for the calling thread and 25 for its pushes, they
    // are 25, 5 and 20.
    row("  of which the pushes (calling thread)", f.pushCpuMs, l.pushCpuMs);
    row("  of which the pacing's sleeps", f.threadCpuMs - f.pushCpuMs, l.threadCpuMs - l.pushCpuMs);
    row("  of which the other threads", f.senderCpuMs - f.threadCpuMs, l.senderCpuMs - l.threadCpuMs);
    row("host (the library's: its ring and pulls too)", f.hostCpuMs, l.hostCpuMs);
    // The floor has no pulls, so its column stays blank; these are plain counts, not divided by
    // the seconds.
    std::printf("  %-40s %9s %9llu of %llu\n", "pulls that found a whole 10 ms block", "",
                static_cast<unsigned long long>(a.fullPulls), static_cast<unsigned long long>(a.pulls));
}

}  // namespace ky::e2e
