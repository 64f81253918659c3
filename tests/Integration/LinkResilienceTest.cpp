// The link between the two real processes of a broadcast against what a shared machine brings: strangers
// on the host's TCP port (silent, wrong token, half a header, junk lines, a connect flood), a broadcast of
// another app group, a repeated started notification, a host killed and started again, a broadcaster
// killed, and a payload announced far larger than what is sent. The stream goes over either transport;
// what is about the TCP wire itself runs over TCP alone. Hostile clients run in the test process on
// 127.0.0.1; frames are the demo's pattern, checked byte for byte by the host peer.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "RURedOvarazEda/Link/KYScreenShareKeys.h"
#include "RURedOvarazEda/Link/KYScreenShareNotifications.h"
#include "RURedOvarazEda/Platform/Linux/KYLinuxPlatform.h"
#include "Support/HostileClient.h"
#include "TransportTable.h"
#include "TwoProcessBroadcast.h"

namespace ky::test {
namespace {

constexpr auto kAttackLength = 3s;

class LinkResilience : public LiveBroadcast {
protected:
    /// What the host published for the broadcast, read as any process of the user could.
    Value published(const char* key) {
        return makeLinuxPlatform(runtime.path())
            .openSharedSettings(std::string(kAppGroup))
            ->objectForKey(key);
    }
    std::uint16_t hostPort() {
        return static_cast<std::uint16_t>(published(kSettingsPortKey).integerValue());
    }

    /// Halts the stream and checks that every frame the broadcaster converted arrived whole and in
    /// order over one connection of the transport asked for that was never cut.
    void expectNothingLost() {
        expectStreamOverTransport();
        expectEveryConvertedFrameArrived(*host, *broadcaster);
        EXPECT_EQ(host->fields("stats")["first"], 0);
        const Fields connects = broadcaster->fields("connects");
        EXPECT_EQ(connects["up"], 1);
        EXPECT_EQ(connects["down"], 0) << "the broadcaster's connection was cut";
        EXPECT_EQ(broadcaster->fields("shm")["fallbacks"], 0) << "the shared path was given up";
    }
};

using LiveLink = OverEitherTransport<LinkResilience>;

struct Attack {
    const char* name;
    // Runs for about kAttackLength against the host's port.
    std::function<void(std::uint16_t port)> run;
    // The host's link statistics that must have counted the attack, between them.
    std::vector<std::string> counted;
    std::int64_t atLeast;
};

std::int64_t countOf(const Attack& attack, const Fields& link) {
    std::int64_t n = 0;
    for (const std::string& key : attack.counted) n += link[key];
    return n;
}

void PrintTo(const Attack& attack, std::ostream* out) {
    *out << attack.name;
}

// Fewer than the host lets wait at once, so that each is counted by what it did.
std::vector<HostileClient> connections(std::uint16_t port, int n) {
    std::vector<HostileClient> open;
    for (int i = 0; i < n; ++i)
        if (auto c = HostileClient::connect(port)) open.push_back(std::move(*c));
    return open;
}

void holdFor(std::vector<HostileClient>& open, const std::string& bytes) {
    for (HostileClient& c : open) c.send(bytes);
    std::this_thread::sleep_for(kAttackLength);
}

const Attack kAttacks[] = {
    {"silent",
     [](std::uint16_t port) {
         auto open = connections(port, 12);
         holdFor(open, "");
     },
     {"silent"},
     12},
    {"wrongToken",
     [](std::uint16_t port) {
         auto open = connections(port, 12);
         holdFor(open, R"({"dataSize":6,"dataType":"videoFrame","height":2,"width":2,)"
                       R"("token":"00000000000000000000000000000000"})"
                       "\r\nabcdef");
     },
     {"wrongToken"},
     12},
    {"halfHeader",
     [](std::uint16_t port) {
         auto open = connections(port, 12);
         holdFor(open, R"({"dataSize":1382400,"dataType":"vid)");
     },
     {"silent"},
     12},
    {"junkLines",
     [](std::uint16_t port) {
         auto open = connections(port, 4);
         const auto end = std::chrono::steady_clock::now() + kAttackLength;
         for (int round = 0; round < 100000 && std::chrono::steady_clock::now() < end; ++round)
             for (HostileClient& c : open) c.send("this is not a header\r\n", 100ms);
     },
     {"notAHeader"},
     4},
    // Whether a flooding connection ends silent or crowded out by the next is the scheduler's choice.
    {"connectFlood",
     [](std::uint16_t port) { connectFlood(port, kAttackLength, 200); },
     {"silent", "crowdedOut"},
     1},
};

using HostileClients = RowsOverEitherTransport<LinkResilience, Attack>;

TEST_P(HostileClients, DuringALiveStreamLoseNoFrameAndCostTheHostLittle) {
    const Attack& attack = row();
    ASSERT_NO_FATAL_FAILURE(goLive());
    const ProcessUsage before = host->usage();

    std::atomic<bool> done{false};
    std::thread attacker([&, port = hostPort()] {
        attack.run(port);
        done = true;
    });
    ProcessUsage peak = before;
    for (int i = 0; i < 200 && !done; ++i) {
        std::this_thread::sleep_for(100ms);
        const ProcessUsage now = host->usage();
        peak.residentBytes = std::max(peak.residentBytes, now.residentBytes);
        peak.fileDescriptors = std::max(peak.fileDescriptors, now.fileDescriptors);
    }
    attacker.join();
    std::this_thread::sleep_for(1s);  // frames go on after the attack
    expectNothingLost();

    // Waiting connections end within their deadline once the attack is over.
    ASSERT_TRUE(within(5s, [&] { return host->usage().fileDescriptors <= before.fileDescriptors + 2; }))
        << host->usage().text();
    const ProcessUsage after = host->usage();
    // A connection's end is counted on the host's queue, after its descriptor has gone.
    within(5s, [&] { return countOf(attack, host->fields("link")) >= attack.atLeast; });
    const Fields link = host->fields("link");
    EXPECT_GE(countOf(attack, link), attack.atLeast) << host->ask("link");
    EXPECT_EQ(link["admitted"], 1) << host->ask("link");
    EXPECT_LT(peak.fileDescriptors, 64);
    if (kResidentMemoryIsMeaningful) {
        EXPECT_LT(peak.residentBytes, 64 * kMiB);
    }
    std::printf(
        "[ figures  ] %s over %s: host resident %.1f MB before, %.1f MB at most during, %.1f MB after; "
        "descriptors %d, %d, %d; %s\n",
        attack.name, transport.c_str(), static_cast<double>(before.residentBytes) / kMiB,
        static_cast<double>(peak.residentBytes) / kMiB, static_cast<double>(after.residentBytes) / kMiB,
        before.fileDescriptors, peak.fileDescriptors, after.fileDescriptors, host->ask("link").c_str());
}

INSTANTIATE_TEST_SUITE_P(Attacks, HostileClients,
                         ::testing::Combine(::testing::ValuesIn(kAttacks), kEitherTransport),
                         rowAndTransportName<Attack>);

TEST_P(LiveLink, ABroadcasterStartedDuringAConnectFloodGetsIn) {
    host = startHost();
    // The host listens once a broadcast has started; a stranger then learns its port and floods it.
    Platform poster = makeLinuxPlatform(runtime.path());
    poster.notifications().postNotification(
        notificationName(KYRTCScreenShareBroadcastStartedNotification, std::string(kAppGroup)));
    ASSERT_TRUE(within(5s, [&] { return published(KYScreenShareTokenKey).isString(); }));
    std::thread stranger([port = hostPort()] { connectFlood(port, 8s, 200); });
    std::this_thread::sleep_for(1s);

    const auto started = std::chrono::steady_clock::now();
    broadcaster = startBroadcaster();
    ASSERT_EQ(broadcaster->ask(std::string("start ") + kScreen + " 0"), "ok");
    ASSERT_EQ(broadcaster->ask("stream " + std::to_string(kFramesPerSecond)), "ok");
    const bool received = hostReceives(*host, 10, 6s);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    stranger.join();
    ASSERT_TRUE(received) << "no stream during the flood; " << host->ask("link");
    std::printf("[ figures  ] %s: broadcaster started during a connect flood: 10 frames after %.2f s; %s\n",
                transport.c_str(), seconds, host->ask("link").c_str());
    expectIntact(host->fields("stats"));
    expectStreamOverTransport();
}

TEST_P(LiveLink, ABroadcastOfAnotherAppGroupLeavesThisOneUntouched) {
    ASSERT_NO_FATAL_FAILURE(goLive());
    ASSERT_TRUE(host->sawEvent("started"));

    auto other = startBroadcaster("group.ky.other");
    ASSERT_EQ(other->ask(std::string("start ") + kScreen + " 0"), "ok");
    ASSERT_EQ(other->ask("stream 25"), "ok");
    std::this_thread::sleep_for(2s);  // four of its repeated started notifications
    EXPECT_EQ(other->ask("connected"), "no");
    ASSERT_EQ(other->ask("finish"), "ok");
    std::this_thread::sleep_for(500ms);

    expectNothingLost();
    EXPECT_EQ(host->fields("link")["started"], 1) << host->ask("link");
    EXPECT_EQ(host->fields("link")["finished"], 0) << host->ask("link");
}

TEST_P(LiveLink, ARepeatedStartedNotificationKeepsTheStreamAndTheToken) {
    ASSERT_NO_FATAL_FAILURE(goLive());
    const Value token = published(KYScreenShareTokenKey);

    Platform poster = makeLinuxPlatform(runtime.path());
    for (int i = 0; i < 5; ++i) {
        poster.notifications().postNotification(
            notificationName(KYRTCScreenShareBroadcastStartedNotification, std::string(kAppGroup)));
        std::this_thread::sleep_for(200ms);
    }
    std::this_thread::sleep_for(500ms);
    expectNothingLost();
    EXPECT_EQ(published(KYScreenShareTokenKey), token);
    EXPECT_EQ(host->fields("link")["started"], 1);
}

TEST_P(LiveLink, AHostKilledAndStartedAgainGetsTheBroadcastBackIntactOverTheSameTransport) {
    ASSERT_NO_FATAL_FAILURE(goLive());

    host->kill();
    ASSERT_TRUE(broadcaster->sawEvent(connectionLostLog()));
    const auto restarted = std::chrono::steady_clock::now();
    host = startHost();
    ASSERT_TRUE(hostReceives(*host, 1, 10s)) << "the new host never got the broadcast";
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - restarted).count();
    std::printf("[ figures  ] %s: host restart to its first frame: %.2f s\n", transport.c_str(), seconds);
    EXPECT_TRUE(host->sawEvent("started", 1s)) << "the new host's delegate heard of the broadcast";
    ASSERT_TRUE(hostReceives(*host, 20));
    const Fields stats = host->fields("stats");
    expectIntact(stats);
    EXPECT_EQ(host->fields("link")["started"], 1);
    EXPECT_EQ(broadcaster->fields("connects")["up"], 2);
    expectStreamOverTransport();
}

TEST_P(LiveLink, AKilledBroadcasterIsReportedLostWithinThreeSecondsAndTheNextOneStreamsIntact) {
    ASSERT_NO_FATAL_FAILURE(goLive());

    broadcaster->kill();
    const auto killed = std::chrono::steady_clock::now();
    EXPECT_TRUE(host->sawEvent("lost", 3s));
    std::printf("[ figures  ] %s: broadcaster killed to lost reported: %.2f s\n", transport.c_str(),
                std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count());
    EXPECT_TRUE(host->sawEvent("finished", 1s)) << "a lost broadcast ends as a finished one";
    EXPECT_EQ(host->fields("link")["lost"], 1);
    EXPECT_EQ(published(KYScreenShareTokenKey), Value()) << "the token goes with the broadcast";

    // The next broadcast starts afresh.
    ASSERT_EQ(host->ask("reset"), "ok");
    broadcaster = startBroadcaster();
    beginBroadcast(*broadcaster);
    ASSERT_TRUE(hostReceives(*host, 10));
    expectStreamOverTransport();
    expectEveryConvertedFrameArrived(*host, *broadcaster);
}

TEST_P(LiveLink, ALongPauseIsNeitherLostNorCutOff) {
    ASSERT_NO_FATAL_FAILURE(goLive());

    ASSERT_EQ(broadcaster->ask("pause"), "ok");
    ASSERT_TRUE(host->sawEvent("paused"));
    // Longer than the payload deadline and the loss grace together: silence between messages is fine.
    EXPECT_FALSE(host->sawEvent("lost", 8s));
    ASSERT_EQ(broadcaster->ask("resume " + std::to_string(kFramesPerSecond)), "ok");
    ASSERT_TRUE(host->sawEvent("resumed"));
    const std::int64_t beforeResume = host->fields("stats")["frames"];
    ASSERT_TRUE(hostReceives(*host, beforeResume + 10));
    expectNothingLost();
    EXPECT_EQ(host->fields("link")["lost"], 0);
}

TEST_F(LinkResilience, APayloadAnnouncedFarLargerThanSentCostsTheHostLittleAndIsCutOff) {
    host = startHost();
    Platform poster = makeLinuxPlatform(runtime.path());
    poster.notifications().postNotification(
        notificationName(KYRTCScreenShareBroadcastStartedNotification, std::string(kAppGroup)));
    ASSERT_TRUE(host->sawEvent("started"));
    ASSERT_TRUE(within(5s, [&] { return published(KYScreenShareTokenKey).isString(); }));
    const ProcessUsage before = host->usage();

    // A peer of this user that read the token announces the largest frame there is and sends 1 MB.
    auto client = HostileClient::connect(hostPort());
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->send(R"({"dataSize":1610612736,"dataType":"videoFrame","height":32768,"width":32768,)"
                             R"("token":")" +
                             published(KYScreenShareTokenKey).stringValue() + "\"}\r\n"));
    ASSERT_TRUE(client->send(std::string(1 << 20, 'x'), 5s));
    std::this_thread::sleep_for(1s);
    const ProcessUsage holding = host->usage();
    std::printf("[ figures  ] 1.6 GB announced, 1 MB sent: host address space %.1f MB -> %.1f MB\n",
                static_cast<double>(before.addressSpaceBytes) / kMiB,
                static_cast<double>(holding.addressSpaceBytes) / kMiB);
    // Far below what was announced; a thread's first allocations may reserve a 64 MiB malloc arena.
    if (kResidentMemoryIsMeaningful) {
        EXPECT_LT(holding.addressSpaceBytes - before.addressSpaceBytes, 160 * kMiB);
    }
    EXPECT_TRUE(client->closedByPeer(8s)) << "a payload stalled for 5 s is cut off";
}

INSTANTIATE_TEST_SUITE_P(Transports, LiveLink, kEitherTransport, transportName);

}  // namespace
}  // namespace ky::test
