/*
 * Drives frames down the chosen paths and pairs what the sender used with what the host reports.
 * Both kinds of run keep one order: ask the host and wait for its "ok", connect the plain socket
 * if floor frames will go out, send under the acknowledgement window, drain it, then read the
 * result. A result that does not match the frames sent goes to fail().
 */
#include "e2e/VideoRun.h"

#include <unistd.h>

#include <algorithm>
#include <string>

#include "e2e/AckWindow.h"
#include "e2e/Clocks.h"
#include "e2e/Fail.h"
#include "e2e/FloorTransport.h"

namespace ky::e2e {

namespace {
constexpr std::uint64_t kSharedMemoryWindow = 1;
}  // namespace

std::int64_t VideoRuns::send(Path path, int fd) {
    if (isLibrary(path)) {
        (path == Path::Library ? library_ : sharedMemory_).send(frames_.next());
        return 0;
    }
    return floor_.send(fd, frames_.next(),
                       path == Path::TwoCallFloor ? Conversion::TwoCalls : Conversion::FewerPasses);
}

SenderRun VideoRuns::run(Path path, std::uint64_t count) {
    const bool floor = !isLibrary(path);
    const char* kind = floor ? "plain " : path == Path::Library ? "library " : "shm ";
    // `kind` brings its own trailing space: 300 floor frames with a payload size of 3110400 ask
    // for "plain 300 3110400".
    if (host_.ask(kind + std::to_string(count) + " " + std::to_string(floor_.payloadSize())) != "ok")
        fail("host refused the run");
    const int fd = floor ? plainConnect(host_.plainPort()) : -1;
    // A frame's slot comes back only after the host's delegate, which acknowledges it, has returned, and
    // the release reaches the broadcaster on its socket's thread, which shares the sender's core: with
    // more than one frame in flight, a frame finds no free slot now and then and is dropped, which would
    // end the run. So the shared-memory path keeps one frame in flight.
    const std::uint64_t window =
        path == Path::SharedMemory ? std::min<std::uint64_t>(window_, kSharedMemoryWindow) : window_;
    AckWindow acks(host_.ackFd(), window);
    SenderRun r;
    r.frames = count;
    const Usage before = Usage::now();
    for (std::uint64_t f = 0; f < count; ++f) {
        acks.beforeSend();
        r.convertingNs += send(path, fd);
    }
    // Drained before the second usage reading, so that work on frames still in flight counts
    // towards the run.
    acks.drain();
    r.used = Usage::now() - before;
    r.receiver = ReceiverRun::decode(host_.result());
    if (fd >= 0) close(fd);
    if (r.receiver.frames != count || r.receiver.wrongSize != 0)
        fail(std::string("frames lost or of the wrong size on the ") + kind + "path");
    return r;
}

InterleavedRun VideoRuns::interleave(std::uint64_t framesPerPath, double fps, std::size_t first) {
    const std::uint64_t count = kPathCount * framesPerPath;
    // The last number is the count of frames on the plain socket, since two of the four paths are
    // the floor's.
    if (host_.ask("mixed " + std::to_string(count) + " " + std::to_string(floor_.payloadSize()) + " " +
                  std::to_string(2 * framesPerPath)) != "ok")
        fail("host refused the run");
    const int fd = plainConnect(host_.plainPort());
    AckWindow acks(host_.ackFd(), window_);
    InterleavedRun r;
    std::vector<Path> plainOrder;  // the floor's frames in the order the plain reader gets them
    const std::int64_t wall0 = nowNs(CLOCK_MONOTONIC);
    // `fps` is the rate of the whole sequence: at 60 a frame starts every 16666666 ns and each
    // path gets 15 a second.
    const auto period = static_cast<std::int64_t>(1e9 / fps);
    Usage mark = Usage::now();
    for (std::uint64_t f = 0; f < count; ++f) {
        const Path path = kPaths[(first + f) % kPathCount];
        // The deadline is counted from the start of the run, so one late frame does not shift
        // those after it.
        sleepUntil(wall0 + static_cast<std::int64_t>(f) * period);
        if (f > 0) {
            // Read after the sleep, so the previous frame's path is also charged for what other
            // threads did in the meantime.
            const Usage now = Usage::now();
            r.senderCpuMs[indexOf(kPaths[(first + f - 1) % kPathCount])].push_back(
                static_cast<double>((now - mark).cpuNs) / 1e6);
            mark = now;
        }
        acks.beforeSend();
        if (!isLibrary(path)) plainOrder.push_back(path);
        send(path, fd);
    }
    acks.drain();
    // The last frame has no successor to close its interval; the drain does.
    r.senderCpuMs[indexOf(kPaths[(first + count - 1) % kPathCount])].push_back(
        static_cast<double>((Usage::now() - mark).cpuNs) / 1e6);
    const ReceiverRun received = ReceiverRun::decode(host_.result());
    close(fd);
    if (received.frames != count || received.wrongSize != 0 || received.delivered.size() != count)
        fail("frames lost or of the wrong size on the interleaved paths");
    std::size_t plain = 0;
    for (std::size_t k = 0; k < count; ++k) {
        const Delivered& d = received.delivered[k];
        if (d.by == Receiver::Plain && plain == plainOrder.size()) fail("more floor frames than were sent");
        // The host names only the receiver, so the send order tells the two floors apart: with
        // `first` 1, plain deliveries 0 and 1 are FewerPassFloor and TwoCallFloor.
        const std::size_t i = indexOf(d.by == Receiver::Plain     ? plainOrder[plain++]
                                      : d.by == Receiver::Library ? Path::Library
                                                                  : Path::SharedMemory);
        r.latenciesMs[i].push_back(d.latencyMs);
        // The path delivered first therefore has one CPU figure fewer than it has latencies.
        if (k > 0) r.receiverCpuMs[i].push_back(static_cast<double>(d.cpuNs) / 1e6);
    }
    return r;
}

}  // namespace ky::e2e
