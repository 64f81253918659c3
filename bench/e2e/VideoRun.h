#pragma once
// Runs of frames: unthrottled on one of the four paths (the floor with either conversion, or the
// library over TCP or over shared memory), with the sender's use and the receiver's report; or paced on
// all four, their frames interleaved.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <vector>

#include "e2e/ColdFrames.h"
#include "e2e/FloorSender.h"
#include "e2e/HostLink.h"
#include "e2e/LibrarySender.h"
#include "e2e/ReceiverRun.h"
#include "e2e/Usage.h"

namespace ky::e2e {

enum class Path { TwoCallFloor, FewerPassFloor, Library, SharedMemory };
constexpr Path kPaths[] = {Path::TwoCallFloor, Path::FewerPassFloor, Path::Library, Path::SharedMemory};
constexpr std::size_t kPathCount = std::size(kPaths);
/// Whether `path` is one of the library's.
constexpr bool isLibrary(Path path) {
    return path == Path::Library || path == Path::SharedMemory;
}
/// Where `path`'s figures are in the arrays indexed by Path.
constexpr std::size_t indexOf(Path path) {
    return static_cast<std::size_t>(path);
}

struct SenderRun {
    std::uint64_t frames = 0;
    Usage used;
    std::int64_t convertingNs = 0;  // floor: the bare calls alone
    ReceiverRun receiver;

    double perFrame(std::int64_t total) const {
        return static_cast<double>(total) / static_cast<double>(frames);
    }
    double cpuPerFrameMs() const { return perFrame(used.cpuNs) / 1e6; }
};

// A paced run of all paths at once: frame f goes on path kPaths[(first + f) % kPathCount], so that what
// the machine does meanwhile falls on every path alike. Each figure is per frame, indexed by Path.
struct InterleavedRun {
    std::vector<double> latenciesMs[kPathCount];
    std::vector<double> senderCpuMs[kPathCount];    // the process's CPU from the frame's start to the next
    std::vector<double> receiverCpuMs[kPathCount];  // the host's CPU since the delivery before it, if any
};

// The runs of one case: its frames, its three senders, the line to the host.
class VideoRuns {
public:
    VideoRuns(HostLink& host, ColdFrames& frames, FloorSender& floor, LibrarySender& library,
              LibrarySender& sharedMemory, std::uint64_t window)
        : host_(host),
          frames_(frames),
          floor_(floor),
          library_(library),
          sharedMemory_(sharedMemory),
          window_(window) {}

    /// `count` frames on `path`, unthrottled. Ends the process when a frame is lost.
    SenderRun run(Path path, std::uint64_t count);
    /// `framesPerPath` frames on each path at `fps`, interleaved. Ends the process when a frame is lost.
    InterleavedRun interleave(std::uint64_t framesPerPath, double fps, std::size_t first);

private:
    // Sends one frame on `path` (the floor's on `fd`); the bare calls' CPU time on the floor, else 0.
    std::int64_t send(Path path, int fd);

    HostLink& host_;
    ColdFrames& frames_;
    FloorSender& floor_;
    LibrarySender& library_;
    LibrarySender& sharedMemory_;
    std::uint64_t window_;
};

}  // namespace ky::e2e
