// Faults between the two real processes of a broadcast, over either transport: a host that dies or
// stalls, a broadcaster that dies in the middle of a message, and many broadcasts in a row. Frames are the
// demo's pattern at the demo's sizes; the host peer checks each byte of each frame against the pattern.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "TransportTable.h"
#include "TwoProcessBroadcast.h"

namespace ky::test {
namespace {

using BroadcastFaults = OverEitherTransport<TwoProcessBroadcast>;

TEST_P(BroadcastFaults, AKilledHostLeavesTheBroadcasterRunningAndANewHostAndBroadcastWork) {
    auto host = startHost();
    auto broadcaster = startBroadcaster();
    beginBroadcast(*broadcaster);
    ASSERT_TRUE(hostReceives(*host, 10));

    expectTransportInUse(*broadcaster);
    host->kill();
    EXPECT_TRUE(broadcaster->sawEvent(connectionLostLog())) << "the disconnect was not logged";

    // Frames and audio go on into the dead connection, where the socket discards them.
    const std::int64_t peak = largestResident(*broadcaster, 2s);
    EXPECT_EQ(broadcaster->ask("connected"), "no");
    if (kResidentMemoryIsMeaningful) {
        EXPECT_LT(peak, kSteadyLimit) << "resident bytes after the host died";
    }

    ASSERT_EQ(broadcaster->ask("finish"), "ok");
    host = startHost();
    beginBroadcast(*broadcaster);
    ASSERT_TRUE(hostReceives(*host, 10));
    expectEveryConvertedFrameArrived(*host, *broadcaster);
    EXPECT_GT(host->fields("stats")["audio"], 0);
    expectStreamOverTransport(*host, *broadcaster);
}

TEST_P(BroadcastFaults, AStalledHostKeepsTheBroadcasterBelowItsLimitAndFramesFlowIntactWhenItResumes) {
    auto host = startHost();
    auto broadcaster = startBroadcaster();
    beginBroadcast(*broadcaster);
    ASSERT_TRUE(hostReceives(*host, 5));

    ASSERT_EQ(host->ask("stall"), "ok");
    ASSERT_TRUE(host->sawEvent("stalled"));
    // Four seconds of frames, some 140 MB, against a reader that takes none: the memory guard sheds.
    const std::int64_t largest = largestResident(*broadcaster, 4s);
    const ProcessUsage stalled = broadcaster->usage();
    if (kResidentMemoryIsMeaningful) {
        EXPECT_LT(std::max(stalled.peakResidentBytes, largest), kHardLimit);
    }

    ASSERT_EQ(host->ask("resume"), "ok");
    std::this_thread::sleep_for(2s);  // the backlog that the kernel and the socket held goes through
    const Fields caughtUp = broadcaster->fields("counts");
    ASSERT_TRUE(hostReceives(*host, host->fields("stats")["frames"] + 25))
        << "frames did not flow again after the stall";
    // The frames converted during the stall waited in the socket: they arrived with all the others.
    const Fields halted = expectEveryConvertedFrameArrived(*host, *broadcaster);
    EXPECT_EQ(halted["shed"], caughtUp["shed"]) << "frames shed after the host had caught up";
    // Its slots came back: frames go through them again, though a host slowed down (a sanitizer, a loaded
    // machine) may still hold all four now and then.
    EXPECT_GT(halted["converted"] - caughtUp["converted"], halted["noSlot"] - caughtUp["noSlot"])
        << "frames found no slot after the host had caught up";
    std::printf("[ figures  ] %s: a host stalled for 4 s; broadcaster: %s\n", transport.c_str(),
                halted.text().c_str());
    expectStreamOverTransport(*host, *broadcaster);
}

TEST_P(BroadcastFaults, AfterABroadcasterDiesMidMessageTheNextConnectionIsReadFromItsFirstByte) {
    auto host = startHost();
    {
        auto doomed = startBroadcaster();
        beginBroadcast(*doomed);
        ASSERT_TRUE(hostReceives(*host, 5));
        // With the host holding a frame, the kernel's buffers fill within a fraction of a second, and the
        // broadcaster's socket is left in the middle of writing a message: that is where it dies.
        ASSERT_EQ(host->ask("stall"), "ok");
        ASSERT_TRUE(host->sawEvent("stalled"));
        std::this_thread::sleep_for(1500ms);
        doomed->kill();
    }
    ASSERT_EQ(host->ask("resume"), "ok");
    hostSettles(*host);
    const Fields before = host->fields("stats");
    expectIntact(before);  // whole messages up to the cut; the cut one is never delivered

    ASSERT_EQ(host->ask("reset"), "ok");
    auto broadcaster = startBroadcaster();
    beginBroadcast(*broadcaster);
    ASSERT_TRUE(hostReceives(*host, 10));
    expectEveryConvertedFrameArrived(*host, *broadcaster);
    expectStreamOverTransport(*host, *broadcaster);
}

TEST_P(BroadcastFaults, TenBroadcastsInARowLeaveDescriptorsThreadsAndMemoryFlat) {
    auto host = startHost();
    auto broadcaster = startBroadcaster();
    std::vector<ProcessUsage> broadcasterAfter, hostAfter;
    for (int cycle = 0; cycle < 10; ++cycle) {
        ASSERT_EQ(host->ask("reset"), "ok");
        beginBroadcast(*broadcaster);
        ASSERT_TRUE(hostReceives(*host, 5)) << "cycle " << cycle;
        expectTransportInUse(*broadcaster);
        ASSERT_EQ(broadcaster->ask("finish"), "ok");
        ASSERT_TRUE(host->sawEvent("finished")) << "cycle " << cycle;
        expectIntact(host->fields("stats"));
        // A finished connection's socket and queue go once their last callbacks have run: a moment later.
        std::this_thread::sleep_for(300ms);
        if (cycle >= 2) {
            for (auto [peer, after] :
                 {std::pair{broadcaster.get(), &broadcasterAfter}, std::pair{host.get(), &hostAfter}})
                within(3s, [&] {
                    const ProcessUsage now = peer->usage();
                    return now.fileDescriptors == (*after)[1].fileDescriptors &&
                           now.threads == (*after)[1].threads;
                });
        }
        broadcasterAfter.push_back(broadcaster->inUse());
        hostAfter.push_back(host->inUse());
    }
    expectCarriedOverTransport(*host);
    // The first broadcast makes what lives for the process (the sample handler, the notification thread,
    // the asio thread, the allocator's arenas); from then on nothing may pile up.
    for (std::size_t c = 2; c < broadcasterAfter.size(); ++c) {
        SCOPED_TRACE("after broadcast " + std::to_string(c + 1));
        EXPECT_EQ(broadcasterAfter[c].fileDescriptors, broadcasterAfter[1].fileDescriptors);
        EXPECT_EQ(broadcasterAfter[c].threads, broadcasterAfter[1].threads);
        EXPECT_EQ(hostAfter[c].fileDescriptors, hostAfter[1].fileDescriptors);
        EXPECT_EQ(hostAfter[c].threads, hostAfter[1].threads);
    }
    // Memory in use after a broadcast takes one of a few levels, a scratch frame or an audio receiver
    // (4.4 and 7.7 MB) apart, with where the allocator happened to place them; what must not happen is
    // growth from broadcast to broadcast, which keeping one frame and one receiver per broadcast would
    // show as 9 MB every broadcast. So the middle of the last three readings is held against the middle
    // of three early ones, within one such level.
    constexpr std::int64_t kOneLevel = 9 * kMiB;
    auto middle = [](const std::vector<ProcessUsage>& after, std::size_t from) {
        std::vector<std::int64_t> r{after[from].residentBytes, after[from + 1].residentBytes,
                                    after[from + 2].residentBytes};
        std::sort(r.begin(), r.end());
        return r[1];
    };
    auto readings = [](const std::vector<ProcessUsage>& after) {
        std::string text;
        for (const ProcessUsage& u : after) text += "\n  " + u.text();
        return text;
    };
    if (kResidentMemoryIsMeaningful) {
        EXPECT_LT(middle(broadcasterAfter, 7) - middle(broadcasterAfter, 1), kOneLevel)
            << "broadcaster after each broadcast:" << readings(broadcasterAfter);
        EXPECT_LT(middle(hostAfter, 7) - middle(hostAfter, 1), kOneLevel)
            << "host after each broadcast:" << readings(hostAfter);
    }
}

INSTANTIATE_TEST_SUITE_P(Transports, BroadcastFaults, kEitherTransport, transportName);

}  // namespace
}  // namespace ky::test
