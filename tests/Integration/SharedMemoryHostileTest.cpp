// Faulty and hostile broadcasters on the host's shared-memory path: each is refused, or its bad message
// dropped and counted, and the host goes on to stream a real broadcaster's frames intact afterwards. The
// host is the real peer on the real adapters; the stranger a plain packet socket in a process of its own
// (uid 65534 for the one of another user: the test runs as root, as CI does).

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

}  // namespace
}  // namespace ky::test
