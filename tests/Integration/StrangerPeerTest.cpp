// Who receives the screen: a process of another user that holds the port the broadcaster dials gets
// nothing of the stream, not even its first line, and the broadcaster goes on to its own user's host
// afterwards. The broadcaster and host are the real peers on the real adapters; the stranger is a child
// of the test that runs as uid 65534 (the test runs as root, as CI does).

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>

#include "RURedOvarazEda/Link/KYScreenShareKeys.h"
#include "RURedOvarazEda/Link/KYScreenShareNotifications.h"
#include "RURedOvarazEda/Platform/Linux/KYLinuxPlatform.h"
#include "Support/OtherUserListener.h"
#include "TwoProcessBroadcast.h"

namespace ky::test {
namespace {

class StrangerPeer : public TwoProcessBroadcast {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "a listener of another user needs root";
    }

    /// The settings and notifications of the app group, as any process of the user reaches them.
    Platform& user() {
        if (!user_) user_ = std::make_unique<Platform>(makeLinuxPlatform(runtime.path()));
        return *user_;
    }
    SharedSettingsPtr settings() { return user().openSharedSettings(std::string(kAppGroup)); }
    void postHostDidStart() {
        user().notifications().postNotification(
            notificationName(KYRTCScreenShareHostDidStartNotification, std::string(kAppGroup)));
    }

    /// The stranger got nothing; the broadcaster refused it when it dialled it (`dialled`).
    void expectNothingReceived(OtherUserListener& stranger, Peer& broadcaster, const char* how,
                               bool dialled = true) {
        const std::optional<OtherUserListener::Received> got = stranger.received();
        ASSERT_TRUE(got);
        std::printf("[ figures  ] another user's listener (%s): %llu connections, %llu bytes of the stream\n",
                    how, static_cast<unsigned long long>(got->connections),
                    static_cast<unsigned long long>(got->bytes));
        EXPECT_EQ(got->bytes, 0u);
        if (dialled) {
            EXPECT_GE(broadcaster.fields("connects")["refused"], 1) << broadcaster.ask("connects");
        } else {
            EXPECT_EQ(got->connections, 0u) << "told to dial an address that was not published";
        }
        EXPECT_EQ(broadcaster.ask("connected"), "no");
    }

    std::unique_ptr<Platform> user_;
};

TEST_F(StrangerPeer, AStaleAddressOfAnotherUsersListenerGetsNothing) {
    auto stranger = OtherUserListener::start();
    ASSERT_TRUE(stranger);
    auto broadcaster = startBroadcaster();
    ASSERT_EQ(broadcaster->ask(std::string("start ") + kScreen + " 1"), "ok");
    ASSERT_EQ(broadcaster->ask("stream 25"), "ok");
    // A host that is gone left its address; another user now holds that port, and a host-did-start
    // reaches the broadcaster (from a host that then died, say).
    settings()->setValue(Value("127.0.0.1"), kSettingsHostKey);
    settings()->setValue(Value(int{stranger->port()}), kSettingsPortKey);
    settings()->setValue(Value("0123456789abcdef0123456789abcdef"), KYScreenShareTokenKey);
    postHostDidStart();
    ASSERT_TRUE(within(5s, [&] { return broadcaster->fields("connects")["refused"] >= 1; }))
        << broadcaster->ask("connects");
    std::this_thread::sleep_for(1s);
    ASSERT_NO_FATAL_FAILURE(expectNothingReceived(*stranger, *broadcaster, "stale address"));
    EXPECT_TRUE(broadcaster->sawEvent("was refused", 1s)) << "the waiting line names the refusal";

    // The user's own host comes up: the broadcaster reaches it.
    auto host = startHost();
    ASSERT_TRUE(within(10s, [&] { return broadcaster->ask("connected") == "yes"; }));
    ASSERT_TRUE(hostReceives(*host, 10));
    expectIntact(host->fields("stats"));
    EXPECT_EQ(stranger->received().value_or(OtherUserListener::Received{0, 1}).bytes, 0u);
}

TEST_F(StrangerPeer, AnotherUserOnTheDebugPortGetsNothing) {
    auto stranger = OtherUserListener::start(kDebugPort);
    ASSERT_TRUE(stranger) << "port " << kDebugPort << " is taken";
    auto broadcaster = startBroadcaster();
    ASSERT_EQ(broadcaster->ask(std::string("start ") + kScreen + " 1 1"), "ok");  // dials 8982 at once
    ASSERT_EQ(broadcaster->ask("stream 25"), "ok");
    ASSERT_TRUE(within(5s, [&] { return broadcaster->fields("connects")["refused"] >= 1; }))
        << broadcaster->ask("connects");
    std::this_thread::sleep_for(1s);
    ASSERT_NO_FATAL_FAILURE(expectNothingReceived(*stranger, *broadcaster, "debug port"));

    // The stranger lets go; the user's debug host takes the port and is found.
    stranger.reset();
    auto host = std::make_unique<Peer>("HostPeer", runtime.path(), kAppGroup);
    ASSERT_EQ(host->ask(std::string("setup ") + kScreen + " 1"), "ok");
    ASSERT_TRUE(within(10s, [&] { return broadcaster->ask("connected") == "yes"; }));
    ASSERT_TRUE(hostReceives(*host, 10));
    expectIntact(host->fields("stats"));
}

// The runtime folder's filesystem full: a host started again cannot write its address, so it does not
// tell the broadcaster to dial, whose settings still hold the dead host's port, now another user's.
TEST_F(StrangerPeer, AHostThatCannotPublishItsAddressSendsNobodyToTheOldOne) {
    ASSERT_EQ(mount("tmpfs", runtime.path().c_str(), "tmpfs", 0, "size=512k,mode=0700"), 0);
    struct Unmount {
        std::string path;
        ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
    } unmount{runtime.path()};

    auto host = startHost();
    auto broadcaster = startBroadcaster();
    beginBroadcast(*broadcaster);
    ASSERT_TRUE(hostReceives(*host, 10));
    const auto oldPort =
        static_cast<std::uint16_t>(settings()->objectForKey(kSettingsPortKey).integerValue());
    host->kill();
    {
        // Fill the filesystem to its last block.
        std::ofstream filler(runtime.path() + "/filler", std::ios::binary);
        const std::string chunk(4096, 'x');
        for (int i = 0; i < 1024 && filler.write(chunk.data(), chunk.size()); ++i) {
        }
    }
    auto stranger = OtherUserListener::start(oldPort);
    ASSERT_TRUE(stranger);
    host = startHost();
    EXPECT_TRUE(host->sawEvent("publishFailed", 5s)) << "the delegate was not told";
    std::this_thread::sleep_for(2s);  // four of the broadcaster's repeated started notifications
    ASSERT_NO_FATAL_FAILURE(expectNothingReceived(*stranger, *broadcaster, "full runtime folder", false));
    EXPECT_GE(host->fields("link")["publishFailures"], 1);

    // Room again: the next started notification publishes, and the broadcast reaches the new host.
    ASSERT_EQ(std::remove((runtime.path() + "/filler").c_str()), 0);
    ASSERT_TRUE(within(10s, [&] { return broadcaster->ask("connected") == "yes"; }));
    ASSERT_TRUE(hostReceives(*host, 10));
    expectIntact(host->fields("stats"));
    EXPECT_EQ(stranger->received().value_or(OtherUserListener::Received{0, 1}).bytes, 0u);
}

}  // namespace
}  // namespace ky::test
