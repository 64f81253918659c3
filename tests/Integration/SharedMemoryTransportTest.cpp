// The broadcast between two real processes over either transport: loopback TCP, and shared memory where
// both ends offer it. The same stream, byte for byte, the same recovery from either side killed, a stalled
// host; and on the shared path, what a host that stops releasing costs the broadcaster, and the fall back
// to TCP when the shared path fails mid-stream.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "TwoProcessBroadcast.h"

namespace ky::test {
namespace {

class EitherTransport : public LiveBroadcast, public ::testing::WithParamInterface<const char*> {
protected:
    void SetUp() override { transport = GetParam(); }
    bool overSharedMemory() const { return transport == "shm"; }
    /// The broadcaster's connection now is, or is not, the shared-memory one, as the transport says.
    void expectTransportInUse() {
        EXPECT_EQ(broadcaster->fields("shm")["on"], overSharedMemory() ? 1 : 0) << broadcaster->ask("shm");
    }
};

TEST_P(EitherTransport, EveryFrameAndAudioArriveByteForByte) {
    ASSERT_NO_FATAL_FAILURE(goLive());
    expectTransportInUse();
    std::this_thread::sleep_for(1s);
    expectEveryConvertedFrameArrived(*host, *broadcaster);
    EXPECT_GT(host->fields("stats")["audio"], 0);
    const Fields shm = host->fields("shm");
    EXPECT_EQ(shm["admitted"], overSharedMemory() ? 1 : 0) << shm.text();
    EXPECT_EQ(shm["frames"] > 0, overSharedMemory()) << shm.text();
    EXPECT_EQ(shm["audio"] > 0, overSharedMemory()) << shm.text();
    EXPECT_EQ(shm["badHeader"] + shm["badSize"], 0) << shm.text();
    EXPECT_EQ(broadcaster->fields("shm")["fallbacks"], 0);
}

TEST_P(EitherTransport, AHostKilledAndStartedAgainGetsTheBroadcastBackOverTheSameTransport) {
    ASSERT_NO_FATAL_FAILURE(goLive());
    host->kill();
    const auto restarted = std::chrono::steady_clock::now();
    host = startHost();
    ASSERT_TRUE(hostReceives(*host, 10, 10s)) << "the new host never got the broadcast";
    std::printf("[ figures  ] %s: host restart to its tenth frame: %.2f s\n", transport.c_str(),
                std::chrono::duration<double>(std::chrono::steady_clock::now() - restarted).count());
    expectIntact(host->fields("stats"));
    expectTransportInUse();
    EXPECT_EQ(host->fields("shm")["admitted"], overSharedMemory() ? 1 : 0) << "the new host's new path";
}

TEST_P(EitherTransport, AKilledBroadcasterIsReportedLostAndTheNextOneStreamsIntact) {
    ASSERT_NO_FATAL_FAILURE(goLive());
    broadcaster->kill();
    EXPECT_TRUE(host->sawEvent("lost", 3s));
    ASSERT_EQ(host->ask("reset"), "ok");
    broadcaster = startBroadcaster();
    beginBroadcast(*broadcaster);
    ASSERT_TRUE(hostReceives(*host, 10));
    expectTransportInUse();
    expectEveryConvertedFrameArrived(*host, *broadcaster);
}

TEST_P(EitherTransport, AStalledHostCostsTheBroadcasterFramesNotMemoryAndTheStreamGoesOnIntact) {
    ASSERT_NO_FATAL_FAILURE(goLive());
    ASSERT_EQ(host->ask("stall"), "ok");
    ASSERT_TRUE(host->sawEvent("stalled"));
    const std::int64_t largest = largestResident(*broadcaster, 2s);
    if (kResidentMemoryIsMeaningful) {
        EXPECT_LT(std::max(broadcaster->usage().peakResidentBytes, largest), kHardLimit);
    }
    ASSERT_EQ(host->ask("resume"), "ok");
    ASSERT_TRUE(hostReceives(*host, host->fields("stats")["frames"] + 20)) << "frames did not flow again";
    expectIntact(host->fields("stats"));
    expectTransportInUse();
}

INSTANTIATE_TEST_SUITE_P(Transports, EitherTransport, ::testing::Values("tcp", "shm"),
                         [](const ::testing::TestParamInfo<const char*>& row) {
                             return std::string(row.param);
                         });

class SharedPath : public LiveBroadcast {
protected:
    void SetUp() override { transport = "shm"; }
};

TEST_F(SharedPath, ACutMidStreamFallsBackToTcpAtOnceAndTheBroadcastGoesOnIntact) {
    ASSERT_NO_FATAL_FAILURE(goLive());
    ASSERT_EQ(broadcaster->fields("shm")["on"], 1);
    const std::int64_t before = host->fields("stats")["frames"];
    const auto cut = std::chrono::steady_clock::now();
    ASSERT_EQ(host->ask("cut-shm"), "1");
    ASSERT_TRUE(within(5s, [&] {
        return host->fields("stats")["frames"] > before && broadcaster->fields("shm")["on"] == 0;
    }));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - cut).count();
    ASSERT_TRUE(hostReceives(*host, before + 30));
    const Fields stats = host->fields("stats");
    std::printf(
        "[ figures  ] shared path cut to the next frame over TCP: %.3f s, frames lost at the cut: %lld\n",
        seconds, static_cast<long long>(stats["gaps"]));
    expectIntact(stats);
    EXPECT_LE(stats["gaps"], 3) << "at most the frames in flight at the cut";
    EXPECT_EQ(broadcaster->fields("shm")["fallbacks"], 1);
    EXPECT_GE(host->fields("link")["admitted"], 2) << "admitted again, over TCP";
    EXPECT_EQ(host->fields("link")["lost"], 0) << "the broadcast went on";
}

}  // namespace
}  // namespace ky::test
