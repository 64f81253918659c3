// End-to-end cost of moving screen frames and audio between two processes on 127.0.0.1, against a floor
// that this program measures in the same run, interleaved with the library's runs.
//
// The parent process is the broadcaster, a forked child the host; each is pinned to a core of its own
// (--no-pin leaves them to the scheduler). For each case the NV12 sources rotate over at least 16
// frames and 64 MiB, more than the last-level cache holds.
//   floor:   bare libyuv calls into buffers of their own, then one writev of a header line and the payload
//            on a plain loopback TCP socket, read by a plain reader (the header through a buffer, the
//            payload straight into a reused one). The floor runs both ways: with the two calls NV12ToI420
//            and I420Scale, and with the fewer-pass calls (ScalePlane of the luma plane, SplitUVPlane of
//            the chroma plane, ScalePlane of U and of V), which give the same bytes.
//   library: what the broadcaster does with a frame that passed its gates (the memory guard's reading,
//            then its own sendVideoFrame: conversion, video header, frame message, a write on its asio
//            socket), the host's reader, and a host delegate.
//   shm:     the same over the shared-memory transport: a second broadcaster (of an app group of its own,
//            whose host in the host process offers it) writes each frame into a slot of its sealed ring
//            and says so in a packet; the host hands the slot itself to its delegate and releases it.
// Both receivers touch every cache line of the payload and acknowledge each frame on a pipe; the sender
// keeps at most a few frames in flight by those acknowledgements.
//
// Unthrottled runs (CPU per frame) drive the broadcaster's send path below its gates: the frame-rate
// limiter lets at most 30 frames a second through, and the memory guard would shed every frame of a
// process that holds 64 MiB of sources. So the program calls sendVideoFrame, what sendVideoSampleBuffer
// calls once a frame has passed both, on the connection that the broadcaster made through the real
// handshake. Paced runs (30 and 60 frames a second, the same path) give the latency from the conversion's
// timestamp to the delegate's call; their frames take the four paths in turn, frame by frame, so that
// what the machine does meanwhile (other tenants, frequency, the scheduler) falls on every path alike.
// Audio: one application and one microphone buffer every 23.2 ms, 44100 Hz resampled to 48000 Hz, in
// rounds of a second taking turns: the library's through the real sample handler, into the host's ring,
// pulled 10 ms at a time by a thread of the host; the floor's through bare speexdsp calls on the same
// 10 ms blocks, the mix, and one writev a block on a plain loopback socket that the host drains.
//
// `EndToEndBenchmark --help` lists the flags. Each part has a file of its own in bench/e2e/: the floor
// (FloorSender, FloorTransport), the host process (HostProcess, and HostLink, the broadcaster's line to it),
// the broadcaster's runs (LibrarySender, VideoRun, AudioRun, CaseRounds), the report (Report) and the flags
// (Options).

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "e2e/AppGroups.h"
#include "e2e/AudioRun.h"
#include "e2e/Broadcast.h"
#include "e2e/CaseRounds.h"
#include "e2e/ColdFrames.h"
#include "e2e/Cores.h"
#include "e2e/Fail.h"
#include "e2e/FloorSender.h"
#include "e2e/HostLink.h"
#include "e2e/LibrarySender.h"
#include "e2e/Options.h"
#include "e2e/Report.h"
#include "e2e/VideoRun.h"

using namespace ky::e2e;

int main(int argc, char** argv) {
    const Options o = parseOptions(argc, argv);

    // Notifications reach every process of the user that observes them: a runtime folder of this run's
    // own keeps its two processes apart from any other broadcast on the machine.
    char runtime[] = "/tmp/ky-e2e-bench-XXXXXX";
    if (!mkdtemp(runtime) || setenv("XDG_RUNTIME_DIR", runtime, 1) != 0) fail("no private runtime folder");

    const std::string appGroup = "group.bench.e2e." + std::to_string(getpid());
    const auto [senderCore, hostCore] = o.pin ? twoCores() : std::pair{-1, -1};
    HostLink host(appGroup, hostCore);
    pinTo(senderCore);
    const auto broadcaster = startBroadcast(appGroup);
    const auto sharedMemoryBroadcaster = startSharedMemoryBroadcaster(sharedMemoryGroup(appGroup));

    printHeading(o, senderCore, hostCore);
    const Case cases[] = {{1170, 2532, 1216, 720, 1280}, {1920, 1080, 1920, 1280, 720}};
    for (const Case& c : cases) {
        ColdFrames frames(c);
        LibrarySender library(broadcaster, c);
        LibrarySender sharedMemory(sharedMemoryBroadcaster, c);
        FloorSender floor(c, library.headerSize(frames.next()));
        printCaseTitle(c, frames.count(), floor.payloadSize());
        VideoRuns runs(host, frames, floor, library, sharedMemory, o.window);
        printCase(runCase(runs, o));
    }
    // A broadcast with video has its memory baseline from the first frame, and from then on the memory
    // guard reads the resident memory for every audio buffer; the frames above went below the gates.
    broadcaster->evenlyMem_ = broadcaster->getCurUsedMemory();
    printAudio(runAudio(host, *broadcaster, o.audioSeconds));

    host.quit();
    sharedMemoryBroadcaster->broadcastFinished();
    finishBroadcast();
    host.reap();
    std::error_code ignored;
    std::filesystem::remove_all(runtime, ignored);
    return 0;
}
