#include "e2e/HostProcess.h"

#include <unistd.h>

#include <cstdint>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "RURedOvarazEda/Host/KYScreenShareHost.h"
#include "RURedOvarazEda/Link/KYScreenShareKeys.h"
#include "e2e/AppGroups.h"
#include "e2e/Clocks.h"
#include "e2e/Deliveries.h"
#include "e2e/FloorTransport.h"
#include "e2e/PipeLines.h"
#include "e2e/Usage.h"

namespace ky::e2e {

namespace {

constexpr std::size_t kPullBytes = 1920;  // 10 ms of 48 kHz 16-bit stereo

// `seconds` of 10 ms pulls on a thread, as the media engine's; how many found a whole block.
std::uint64_t pullAudio(KYScreenShareHost& host, std::uint64_t seconds) {
    std::uint64_t full = 0;
    std::thread engine([&] {
        std::vector<std::uint8_t> block(kPullBytes);
        const std::int64_t start = nowNs(CLOCK_MONOTONIC);
        // Each pull is due at a fixed time from the start, so a late wake-up does not push back
        // the later ones. For 5 seconds that is 500 pulls, the first at 10 ms and the last at 5 s.
        for (std::uint64_t i = 1; i <= seconds * 100; ++i) {
            sleepUntil(start + static_cast<std::int64_t>(i) * 10000000);
            std::uint8_t* into = block.data();
            std::int32_t rate = 0, channels = 0;
            if (host.pullAudioData(&into, static_cast<std::int32_t>(block.size()), &rate, &channels)) ++full;
        }
    });
    // `full` is written by the thread alone and read only after the join, so it needs no lock.
    engine.join();
    return full;
}

}  // namespace

int runHost(const std::string& appGroup, int controlFd, int resultFd, int ackFd) {
    Deliveries deliveries;
    std::uint16_t plainPort = 0;
    const int listener = plainListener(&plainPort);

    // The library's two hosts: the shared one over TCP alone, and one of its own for the other app group
    // that offers shared memory.
    auto delegateFor = [&deliveries](Receiver by) {
        auto delegate = std::make_shared<KYScreenShareHostDelegate>();
        delegate->onReceiveVideoFrameInfo = [&deliveries, by](const ky::Value& info) {
            const ky::Data& data = info[KYScreenShareVideoFrameDataKey].dataValue();
            deliveries.frame(data.bytes(), data.size(),
                             info[KYScreenShareVideoFrameTimestampKey].doubleValue(), by);
        };
        return delegate;
    };
    auto optionsFor = [](const std::string& group, bool sharedMemory,
                         const std::shared_ptr<KYScreenShareHostDelegate>& delegate) {
        auto options = std::make_shared<KYScreenShareHostOptions>();
        options->appGroup = group;
        options->offerSharedMemory = sharedMemory;
        options->setDelegate(delegate);
        return options;
    };
    const auto delegate = delegateFor(Receiver::Library);
    const auto sharedDelegate = delegateFor(Receiver::SharedMemory);
    auto host = KYScreenShareHost::sharedInstance();
    host->setupScreenshareOptions(optionsFor(appGroup, false, delegate));
    auto sharedHost = KYScreenShareHost::make();
    sharedHost->setupScreenshareOptions(optionsFor(sharedMemoryGroup(appGroup), true, sharedDelegate));
    writeLine(resultFd, "ready " + std::to_string(plainPort));

    LineReader control(controlFd);
    for (;;) {
        std::istringstream command(control.next(300000));
        std::string kind;
        std::uint64_t count = 0;
        std::size_t payloadSize = 0;
        std::uint64_t plainCount = 0;
        command >> kind >> count >> payloadSize >> plainCount;
        if (kind == "plain" || kind == "library" || kind == "shm" || kind == "mixed") {
            // A mixed run's frames come on every path at once: `plainCount` of them to the plain reader,
            // the rest to the library's hosts.
            if (kind == "plain") plainCount = count;
            if (kind == "library" || kind == "shm") plainCount = 0;
            deliveries.begin(count, payloadSize, ackFd);
            writeLine(resultFd, "ok");
            if (plainCount > 0) plainRead(listener, plainCount, payloadSize, deliveries);
            writeLine(resultFd, deliveries.finish().encode());
        } else if (kind == "drain") {
            // The audio floor's run: its messages on the plain listener, read to the connection's end.
            writeLine(resultFd, "ok");
            const Usage before = Usage::now();
            const std::uint64_t bytes = plainDrain(listener);
            writeLine(resultFd, std::to_string((Usage::now() - before).cpuNs) + " " + std::to_string(bytes));
        } else if (kind == "audio") {
            writeLine(resultFd, "ok");
            const Usage before = Usage::now();
            const std::uint64_t full = pullAudio(*host, count);
            writeLine(resultFd, std::to_string((Usage::now() - before).cpuNs) + " " + std::to_string(full));
        } else {
            break;
        }
    }
    close(listener);
    return 0;
}

}  // namespace ky::e2e
