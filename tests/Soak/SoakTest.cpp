// A long broadcast between the two real processes, once over each transport, video at the demo's sizes
// with application and microphone audio: every frame converted arrives, in order, each byte as sent, over
// the transport asked for, and the broadcaster stays below 30 MB resident at steady state and below its
// 45 MB hard limit throughout.
//
// 60 s a transport by default; KY_SOAK_SECONDS=N runs N seconds (give ctest a --timeout beyond N).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "Integration/TransportTable.h"
#include "Integration/TwoProcessBroadcast.h"

namespace ky::test {
namespace {

using Soak = OverEitherTransport<TwoProcessBroadcast>;

int soakSeconds() {
    const char* text = std::getenv("KY_SOAK_SECONDS");
    const int seconds = text ? std::atoi(text) : 0;
    return seconds > 0 ? seconds : 60;
}

TEST_P(Soak, EveryFrameConvertedArrivesInOrderAndIntactAndTheBroadcasterStaysSmall) {
    const int seconds = soakSeconds();
    auto host = startHost();
    auto broadcaster = startBroadcaster();
    for (Peer* peer : {host.get(), broadcaster.get()})
        ASSERT_EQ(peer->ask("lifetime " + std::to_string(seconds + 120)), "ok");
    beginBroadcast(*broadcaster);

    // Steady state: from the fifth second on, once the first frames and audio blocks have set up what
    // stays.
    std::int64_t steadyLargest = 0, largest = 0;
    for (int s = 1; s <= seconds; ++s) {
        std::this_thread::sleep_for(1s);
        const ProcessUsage now = broadcaster->usage();
        largest = std::max({largest, now.residentBytes, now.peakResidentBytes});
        if (s >= 5) steadyLargest = std::max(steadyLargest, now.residentBytes);
        const Fields stats = host->fields("stats");
        ASSERT_EQ(stats["corrupt"], 0) << "after " << s << " s";
        ASSERT_EQ(stats["disorder"], 0) << "after " << s << " s";
    }
    expectTransportInUse(*broadcaster);
    const Fields halted = expectEveryConvertedFrameArrived(*host, *broadcaster);
    expectCarriedOverTransport(*host);
    const std::int64_t sent = halted["sent"];
    const Fields stats = host->fields("stats");
    EXPECT_EQ(stats["first"], 0);
    EXPECT_LE(stats["last"], sent - 1);
    EXPECT_GT(stats["audio"], seconds * 40);  // one block per 23.2 ms application buffer: 43 a second

    // The kernel's high-water mark is brought up to date only now and then: the larger of it and every
    // reading.
    const std::int64_t peak = std::max(largest, broadcaster->usage().peakResidentBytes);
    std::printf(
        "soak over %s: %d s, %lld frames sent, %lld converted and received intact (%lld dropped by the frame "
        "rate, %lld by the memory guard, %lld for want of a shared slot), %lld audio blocks; broadcaster "
        "resident %.1f MiB at most at "
        "steady state, %.1f MiB peak\n",
        transport.c_str(), seconds, static_cast<long long>(sent), static_cast<long long>(stats["frames"]),
        static_cast<long long>(halted["limited"]), static_cast<long long>(halted["shed"]),
        static_cast<long long>(halted["noSlot"]), static_cast<long long>(stats["audio"]),
        static_cast<double>(steadyLargest) / kMiB, static_cast<double>(peak) / kMiB);
    if (kResidentMemoryIsMeaningful) {
        EXPECT_LT(steadyLargest, kSteadyLimit);
        EXPECT_LT(peak, kHardLimit);
    }
}

INSTANTIATE_TEST_SUITE_P(Transports, Soak, kEitherTransport, transportName);

}  // namespace
}  // namespace ky::test
