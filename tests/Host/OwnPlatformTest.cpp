// Objects made with a platform of their own keep it: two hosts and two broadcasters, each on its own
// fakes, live in one test beside a third platform installed for the scope, and none of them reaches
// another's services.

#include <gtest/gtest.h>

#include "Host/HostTestSupport.h"
#include "RURedOvarazEda/Broadcast/KYScreenShareBroadcaster.h"

namespace ky::test {
namespace {

constexpr const char* kGroup = "group.ky.own-platform";

struct Side {
    FakeServices fakes;
    PlatformPtr platform = fakes.platform();
    DelegateRecord record;
    // The options hold their delegate weakly, as an app's do.
    std::shared_ptr<KYScreenShareHostDelegate> delegate = recordingDelegate(record, true, false, true, false);
    std::shared_ptr<KYScreenShareHost> host = KYScreenShareHost::make(platform);
    std::shared_ptr<KYScreenShareBroadcaster> broadcaster;

    std::shared_ptr<MemorySettings> store() { return fakes.settings.open(std::string(kGroup)); }
    std::size_t postedCount(const char* name) const {
        const auto posted = fakes.notifications->posted();
        return static_cast<std::size_t>(
            std::count(posted.begin(), posted.end(), notificationName(name, std::string(kGroup))));
    }
    void setUpHost() {
        auto options = std::make_shared<KYScreenShareHostOptions>();
        options->appGroup = kGroup;
        options->setDelegate(delegate);
        host->setupScreenshareOptions(options);
    }
    void startBroadcaster() {
        auto options = std::make_shared<KYScreenShareBroadcasterOptions>();
        options->appGroup = kGroup;
        broadcaster = KYScreenShareBroadcaster::initWithOptions(options, platform);
    }
};

TEST(OwnPlatformTest, TwoHostsAndTwoBroadcastersEachRunOnTheirOwnServicesOnly) {
    FakeServices installed;
    ScopedPlatform scope(*installed.platform());
    Side a, b;
    a.setUpHost();
    b.setUpHost();
    a.startBroadcaster();

    // A's broadcaster told A's host alone, which listened on A's sockets and published to A's settings.
    EXPECT_EQ(a.record.events, std::vector<std::string>{"started"});
    EXPECT_TRUE(b.record.events.empty());
    ASSERT_FALSE(a.fakes.sockets.made.empty());
    const std::uint16_t port = a.fakes.sockets.made.front()->localPort();
    EXPECT_EQ(a.store()->objectForKey(kSettingsPortKey).integerValue(), port);
    EXPECT_EQ(a.postedCount(KYRTCScreenShareHostDidStartNotification), 1u);
    EXPECT_TRUE(b.store()->objectForKey(kSettingsPortKey).isNull());
    EXPECT_EQ(b.postedCount(KYRTCScreenShareHostDidStartNotification), 0u);

    b.startBroadcaster();
    b.broadcaster->broadcastPaused();
    EXPECT_EQ(b.record.events, (std::vector<std::string>{"started", "paused"}));
    EXPECT_EQ(a.record.events, std::vector<std::string>{"started"});

    // The installed platform saw nothing of them: no socket, no queue, no post, no setting.
    EXPECT_TRUE(installed.sockets.made.empty());
    EXPECT_TRUE(installed.queues.empty());
    EXPECT_TRUE(installed.notifications->posted().empty());
    EXPECT_TRUE(installed.settings.open(std::string(kGroup))->objectForKey(kSettingsPortKey).isNull());
    // The logs are the process's: each line goes to the platform in use when it is written.
    EXPECT_TRUE(installed.log->contains("Host App Group: group.ky.own-platform"));
}

TEST(OwnPlatformTest, AnObjectKeepsItsPlatformAfterTheScopeThatGaveItHasEnded) {
    std::shared_ptr<KYScreenShareHost> host;
    FakeServices fakes;
    {
        ScopedPlatform scope(*fakes.platform());
        host = KYScreenShareHost::make();
    }
    auto options = std::make_shared<KYScreenShareHostOptions>();
    options->appGroup = kGroup;
    host->setupScreenshareOptions(options);
    fakes.notifications->postNotification(
        notificationName(KYRTCScreenShareBroadcastStartedNotification, std::string(kGroup)));
    EXPECT_FALSE(fakes.sockets.made.empty()) << "the host listens on the fakes it was made with";
    EXPECT_FALSE(fakes.settings.open(std::string(kGroup))->objectForKey(kSettingsPortKey).isNull());
}

}  // namespace
}  // namespace ky::test
