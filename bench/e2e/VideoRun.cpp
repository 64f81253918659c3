#include "e2e/VideoRun.h"

#include <unistd.h>

#include <string>

#include "e2e/AckWindow.h"
#include "e2e/Clocks.h"
#include "e2e/Fail.h"
#include "e2e/FloorTransport.h"

namespace ky::e2e {

SenderRun VideoRuns::run(Path path, std::uint64_t count, double fps) {
    const bool floor = path != Path::Library;
    const Conversion conversion = path == Path::TwoCallFloor ? Conversion::TwoCalls : Conversion::FewerPasses;
    if (host_.ask(std::string(floor ? "plain " : "library ") + std::to_string(count) + " " +
                  std::to_string(floor_.payloadSize())) != "ok")
        fail("host refused the run");
    const int fd = floor ? plainConnect(host_.plainPort()) : -1;
    AckWindow acks(host_.ackFd(), window_);
    SenderRun r;
    r.frames = count;
    const Usage before = Usage::now();
    const std::int64_t wall0 = nowNs(CLOCK_MONOTONIC);
    const auto period = fps > 0 ? static_cast<std::int64_t>(1e9 / fps) : 0;
    for (std::uint64_t f = 0; f < count; ++f) {
        if (period) sleepUntil(wall0 + static_cast<std::int64_t>(f) * period);
        acks.beforeSend();
        if (floor)
            r.convertingNs += floor_.send(fd, frames_.next(), conversion);
        else
            library_.send(frames_.next());
    }
    acks.drain();
    r.used = Usage::now() - before;
    r.receiver = ReceiverRun::decode(host_.result());
    if (fd >= 0) close(fd);
    if (r.receiver.frames != count || r.receiver.wrongSize != 0)
        fail(std::string("frames lost or of the wrong size on the ") + (floor ? "floor's" : "library's") +
             " path");
    return r;
}

}  // namespace ky::e2e
