#pragma once
// One run of frames on one of the three paths (the floor with either conversion, or the library), paced
// or unthrottled, with the sender's use and the receiver's report.

#include <cstdint>

#include "e2e/ColdFrames.h"
#include "e2e/FloorSender.h"
#include "e2e/HostLink.h"
#include "e2e/LibrarySender.h"
#include "e2e/ReceiverRun.h"
#include "e2e/Usage.h"

namespace ky::e2e {

enum class Path { TwoCallFloor, FewerPassFloor, Library };
constexpr Path kPaths[] = {Path::TwoCallFloor, Path::FewerPassFloor, Path::Library};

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

// The runs of one case: its frames, its two senders, the line to the host.
class VideoRuns {
public:
    VideoRuns(HostLink& host, ColdFrames& frames, FloorSender& floor, LibrarySender& library,
              std::uint64_t window)
        : host_(host), frames_(frames), floor_(floor), library_(library), window_(window) {}

    /// `count` frames on `path`; `fps` 0 is unthrottled. Ends the process when a frame is lost.
    SenderRun run(Path path, std::uint64_t count, double fps);

private:
    HostLink& host_;
    ColdFrames& frames_;
    FloorSender& floor_;
    LibrarySender& library_;
    std::uint64_t window_;
};

}  // namespace ky::e2e
