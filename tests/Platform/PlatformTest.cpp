#include "Platform/KYPlatform.h"

#include <gtest/gtest.h>

#include "Platform/KYLog.h"
#include "Support/FakePlatform.h"

namespace ky {
namespace {

TEST(PlatformTest, ScopedPlatformReplacesServicesAndRestoresThePreviousOnes) {
    const Platform* before = &Platform::current();
    auto log = std::make_shared<test::RecordingLog>();
    auto clock = std::make_shared<test::ManualClock>();
    {
        ScopedPlatform outer;
        outer->logSink = log;
        EXPECT_EQ(&Platform::current().log(), log.get());
        EXPECT_EQ(&Platform::current().clock(), &before->clock());  // untouched services carry over
        {
            ScopedPlatform inner;
            inner->mediaClock = clock;
            clock->seconds = 12.5;
            EXPECT_EQ(Platform::current().clock().now(), 12.5);
            EXPECT_EQ(&Platform::current().log(), log.get());
        }
        EXPECT_NE(&Platform::current().clock(), clock.get());
    }
    EXPECT_EQ(&Platform::current(), before);
}

TEST(PlatformTest, LinuxDefaultsMeasureRealThings) {
    const Platform& p = Platform::linuxDefaults();
    double a = p.clock().now();
    double b = p.clock().now();
    EXPECT_GT(a, 0);
    EXPECT_GE(b, a);
    EXPECT_GT(p.memory().residentBytes(), 1 << 20);
    EXPECT_TRUE(p.system().isIOS11OrLater());
    EXPECT_EQ(p.localization().localizedString("屏幕共享已结束。", "", ""), "屏幕共享已结束。");
    auto queue = p.makeSerialQueue("test.platform");
    bool ran = false;
    queue->sync([&] { ran = true; });
    EXPECT_TRUE(ran);
}

TEST(LogTest, FormatsPrintfConversionsAndDescriptionsThroughTheSink) {
    ScopedPlatform scoped;
    auto log = std::make_shared<test::RecordingLog>();
    scoped->logSink = log;
    Value dict;
    dict.set("a", 1);
    KYLog("Server listen on port:%d", 8982);
    KYLog("didReadData length:%lu, json serialize failed:%@", 12ul,
          Error::withDescription("JSON", 3840, "bad"));
    KYLog("wrong size, desired data length:%@, received data length:%lu", Value(), 7ul);
    KYLog("appgroup : %@", std::string("group.x"));
    KYLog("Client Success %s", "-[KYScreenShareBroadcaster socket:didConnectToHost:port:]");
    KYLog("100%% of %@", dict);
    KYLog("mismatched %s %d", 5, "text");  // never undefined behaviour, whatever the arguments
    auto lines = log->lines();
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[0], "Server listen on port:8982");
    EXPECT_EQ(lines[1],
              "didReadData length:12, json serialize failed:Error Domain=JSON Code=3840 \"bad\" "
              "UserInfo={NSLocalizedDescription=bad}");
    EXPECT_EQ(lines[2], "wrong size, desired data length:(null), received data length:7");
    EXPECT_EQ(lines[3], "appgroup : group.x");
    EXPECT_EQ(lines[4], "Client Success -[KYScreenShareBroadcaster socket:didConnectToHost:port:]");
    EXPECT_EQ(lines[5], "100% of {\n    a = 1;\n}");
    EXPECT_EQ(lines[6], "mismatched 5 text");
}

}  // namespace
}  // namespace ky
