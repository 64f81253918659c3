// Faulty and hostile peers on the shared-memory path. Broadcasters: each is refused, or its bad message
// dropped and counted, and the host goes on to stream a real broadcaster's frames intact afterwards; the
// host is the real peer on the real adapters, the stranger a plain packet socket in a process of its own
// (uid 65534 for the one of another user: the test runs as root, as CI does). Hosts: one that never gives
// a slot back, or gives back slots it does not hold, costs the real broadcaster dropped frames and
// counted refusals, never a wait or memory.

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "RURedOvarazEda/Link/KYScreenShareKeys.h"
#include "RURedOvarazEda/Link/KYScreenShareNotifications.h"
#include "RURedOvarazEda/Link/KYSlotMessages.h"
#include "RURedOvarazEda/Platform/Linux/KYLinuxPlatform.h"
#include "TwoProcessBroadcast.h"

namespace ky::test {
namespace {

struct Fault {
    const char* name;
    std::vector<std::string> commands;  // the stranger's, after its dial
    bool asOtherUser;
    bool closedByHost;
    const char* countedAs;  // the host's "shm" field that counts it
    std::int64_t count;
};

void PrintTo(const Fault& fault, std::ostream* out) {
    *out << fault.name;
}

class HostileSharedPeer : public TwoProcessBroadcast, public ::testing::WithParamInterface<Fault> {
protected:
    void SetUp() override {
        if (GetParam().asOtherUser && geteuid() != 0) GTEST_SKIP() << "a peer of another user needs root";
        transport = "shm";
    }
    Platform& user() {
        if (!user_) user_ = std::make_unique<Platform>(makeLinuxPlatform(runtime.path()));
        return *user_;
    }
    // The host's broadcast, begun as a broadcaster's started notification begins it.
    void beginHostBroadcast() {
        user().notifications().postNotification(
            notificationName(KYRTCScreenShareBroadcastStartedNotification, std::string(kAppGroup)));
        const SharedSettingsPtr settings = user().openSharedSettings(std::string(kAppGroup));
        ASSERT_TRUE(within(10s, [&] {
            return settings->objectForKey(KYScreenShareTokenKey).isString() &&
                   settings->objectForKey(kSettingsSharedMemoryPathKey).isString();
        }));
    }
    std::unique_ptr<Platform> user_;
};

TEST_P(HostileSharedPeer, IsRefusedOrItsMessageDroppedAndARealBroadcastStreamsIntactAfterIt) {
    const Fault& fault = GetParam();
    auto host = startHost();
    ASSERT_NO_FATAL_FAILURE(beginHostBroadcast());
    {
        Peer stranger("SharedMemoryStrangerPeer", runtime.path(), kAppGroup);
        ASSERT_EQ(stranger.ask(fault.asOtherUser ? "dial other" : "dial own"), "ok");
        for (const std::string& command : fault.commands) ASSERT_EQ(stranger.ask(command), "ok") << command;
        EXPECT_EQ(stranger.ask("closed", 15s), fault.closedByHost ? "yes" : "no");
        const Fields shm = host->fields("shm");
        EXPECT_EQ(shm[fault.countedAs], fault.count) << shm.text();
        EXPECT_EQ(shm["admitted"], fault.asOtherUser ? 0 : 1) << shm.text();
    }
    ASSERT_EQ(host->ask("reset"), "ok");
    auto broadcaster = startBroadcaster();
    beginBroadcast(*broadcaster);
    ASSERT_TRUE(hostReceives(*host, 10));
    EXPECT_EQ(broadcaster->fields("shm")["on"], 1) << "the host's path still serves";
    expectEveryConvertedFrameArrived(*host, *broadcaster);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, HostileSharedPeer,
    ::testing::Values(
        Fault{"UnsealedMemfd", {"ring unsealed"}, false, true, "ringsRefused", 1},
        Fault{"MemfdOfTheWrongSize", {"ring wrongSize"}, false, true, "ringsRefused", 1},
        Fault{"SlotIndexOutOfRange", {"ring sealed", "frame 4 1"}, false, false, "badHeader", 1},
        Fault{"SequenceNotRising", {"ring sealed", "frame 0 5", "frame 1 5"}, false, false, "badHeader", 1},
        Fault{"FrameBeforeAnyRing", {"frame 0 1"}, false, false, "badHeader", 1},
        Fault{"PeerOfAnotherUser", {}, true, true, "otherUser", 1}),
    [](const ::testing::TestParamInfo<Fault>& row) { return std::string(row.param.name); });

struct Releases {
    const char* name;
    const char* mode;  // the fake host's RELEASES
};

void PrintTo(const Releases& releases, std::ostream* out) {
    *out << releases.name;
}

class FaultyHost : public TwoProcessBroadcast, public ::testing::WithParamInterface<Releases> {
protected:
    void SetUp() override { transport = "shm"; }
};

TEST_P(FaultyHost, CostsTheBroadcasterDroppedFramesNeverAWaitOrMemory) {
    const std::string mode = GetParam().mode;
    Peer host("SharedMemoryFakeHostPeer", runtime.path(), kAppGroup);
    auto broadcaster = startBroadcaster();
    ASSERT_EQ(broadcaster->ask(std::string("start ") + kScreen + " 1"), "ok");
    ASSERT_EQ(host.ask("listen"), "ok");
    ASSERT_TRUE(within(10s, [&] { return broadcaster->ask("connected") == "yes"; })) << "never connected";
    ASSERT_EQ(broadcaster->ask("stream " + std::to_string(kFramesPerSecond)), "ok");
    const Fields first = host.fields("take 1 " + mode);
    const std::int64_t residentAfterFirst = broadcaster->usage().residentBytes;
    const Fields taken = host.fields("take 2 " + mode);
    // Answering at once while it drops: nothing in it waits for the host.
    const Fields counts = broadcaster->fields("counts");
    const Fields shm = broadcaster->fields("shm");
    EXPECT_EQ(shm["on"], 1) << shm.text();
    EXPECT_EQ(shm["rings"], 1) << "no new ring: the ring never grows; " << shm.text();
    EXPECT_EQ(shm["fallbacks"], 0) << shm.text();
    EXPECT_EQ(taken["rings"], 1) << taken.text();
    if (mode == "twice") {
        EXPECT_GT(taken["frames"], 4) << "slots came back: " << taken.text();
        EXPECT_GT(counts["converted"], 4) << counts.text();
        EXPECT_GE(shm["releasesRefused"], taken["frames"] - 2) << "every second release: " << shm.text();
    } else {
        EXPECT_EQ(taken["frames"], 4) << "a frame in each slot, then none: " << taken.text();
        EXPECT_EQ(shm["written"], 4) << shm.text();
        EXPECT_EQ(counts["converted"], 4)
            << "a frame with no slot to go to is not converted: " << counts.text();
        EXPECT_GT(shm["noSlot"], 10) << "dropped and counted: " << shm.text();
        EXPECT_EQ(shm["releasesRefused"], mode == "strange" ? taken["releases"] : 0) << shm.text();
    }
    if (kResidentMemoryIsMeaningful) {
        EXPECT_LT(broadcaster->usage().residentBytes - residentAfterFirst, 4 * kMiB) << "it does not grow";
    }
    EXPECT_GT(first["frames"], 0) << first.text();
}

INSTANTIATE_TEST_SUITE_P(Releases, FaultyHost,
                         ::testing::Values(Releases{"NeverReleases", "none"},
                                           Releases{"ReleasesSlotsItDoesNotHold", "strange"},
                                           Releases{"ReleasesEachSlotTwice", "twice"}),
                         [](const ::testing::TestParamInfo<Releases>& row) {
                             return std::string(row.param.name);
                         });

}  // namespace
}  // namespace ky::test
