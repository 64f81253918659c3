// The shared-memory transport's own case between two real processes: the fall back to TCP when the
// shared path fails mid-stream. What either transport does alike (the same stream byte for byte, the
// recovery from either side killed or stalled) runs over both in the tables of BroadcastFaultsTest,
// LinkRecoveryTest and LinkResilienceTest.

#include <gtest/gtest.h>

#include <cstdio>

#include "TwoProcessBroadcast.h"

namespace ky::test {
namespace {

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
