// The link between the two real processes of a broadcast, over either transport, against faults an
// ordinary machine produces: a second broadcaster of the same app group, the runtime folder removed while
// streaming, a broadcaster stopped (SIGSTOP) between messages or in the middle of one, and a settings file
// grown far past what the library writes. Frames are the demo's pattern, checked byte for byte by the host
// peer.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "TransportTable.h"
#include "TwoProcessBroadcast.h"

namespace ky::test {
namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

class RecoveringBroadcast : public LiveBroadcast {
protected:
    /// Waits until the host has frames of an index at least `index`.
    bool hostReaches(std::int64_t index, std::chrono::milliseconds limit = 15s) {
        return within(limit, [&] { return host->fields("stats")["last"] >= index; });
    }
};

using LinkRecovery = OverEitherTransport<RecoveringBroadcast>;

TEST_P(LinkRecovery, ASecondBroadcasterTakesOverOnceAndTheFirstOnesFinishLeavesItStreaming) {
    ASSERT_NO_FATAL_FAILURE(goLive());
    ASSERT_TRUE(host->sawEvent("started"));

    // The second broadcast's frames carry indices far above the first's: one stream in order throughout.
    constexpr std::int64_t kSecondFirstIndex = 100000;
    auto second = startBroadcaster();
    ASSERT_EQ(second->ask(std::string("start ") + kScreen + " 1"), "ok");
    ASSERT_TRUE(within(10s, [&] { return second->ask("connected") == "yes"; }));
    ASSERT_EQ(second->ask("stream 25 " + std::to_string(kSecondFirstIndex)), "ok");
    ASSERT_TRUE(hostReaches(kSecondFirstIndex + 10)) << host->ask("stats");
    // The first was asked to stop, and stopped: it neither streams nor dials again.
    EXPECT_TRUE(within(5s, [&] { return broadcaster->ask("connected") == "no"; }));
    EXPECT_TRUE(broadcaster->sawEvent("log finishBroadcastWithError:", 5s));
    ASSERT_EQ(broadcaster->ask("finish"), "ok");  // its own finish, once more, as the system would end it

    std::this_thread::sleep_for(3s);  // six of any repeated started notifications, were it still dialling
    const std::int64_t before = host->fields("stats")["frames"];
    ASSERT_TRUE(hostReceives(*host, before + 25)) << "the second broadcast went on";
    EXPECT_FALSE(host->sawEvent("finished", 500ms)) << "the first broadcaster's finish ended the broadcast";

    const Fields link = host->fields("link");
    const Fields stats = host->fields("stats");
    std::printf("[ figures  ] %s: two broadcasters of one group: %lld switch, %lld admissions; %s\n",
                transport.c_str(), static_cast<long long>(link["takenOver"]),
                static_cast<long long>(link["admitted"]), stats.text().c_str());
    EXPECT_EQ(link["takenOver"], 1) << link.text();
    EXPECT_EQ(link["admitted"], 2) << link.text();
    EXPECT_EQ(link["finished"], 0);
    expectIntact(stats);
    TwoProcessBroadcast::expectStreamOverTransport(*host, *second);

    ASSERT_EQ(second->ask("finish"), "ok");
    EXPECT_TRUE(host->sawEvent("finished"));
    EXPECT_EQ(host->fields("link")["lost"], 0);
}

TEST_P(LinkRecovery, ARemovedRuntimeFolderIsMadeAgainAndTheFinishIsHeardAsFinished) {
    ASSERT_NO_FATAL_FAILURE(goLive());
    ASSERT_TRUE(host->sawEvent("started"));

    const auto removed = Clock::now();
    ASSERT_TRUE(removeTree(runtime.path()));
    // Both processes bind their notification endpoints again.
    const std::string notify = runtime.path() + "/notify";
    auto endpoints = [&] {
        std::error_code ec;
        int n = 0;
        for (const auto& entry : std::filesystem::directory_iterator(notify, ec))
            if (entry.path().extension() == ".sock") ++n;
        return n;
    };
    ASSERT_TRUE(within(3s, [&] { return endpoints() >= 2; })) << "endpoints: " << endpoints();
    const double recovered = secondsSince(removed);
    std::printf("[ figures  ] %s: runtime folder removed: endpoints bound again after %.2f s\n",
                transport.c_str(), recovered);
    EXPECT_LT(recovered, 2.5);
    struct stat st {};
    ASSERT_EQ(stat(runtime.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    const std::int64_t before = host->fields("stats")["frames"];
    ASSERT_TRUE(hostReceives(*host, before + 10)) << "the stream went on";
    expectStreamOverTransport();
    ASSERT_EQ(broadcaster->ask("finish"), "ok");
    EXPECT_TRUE(host->sawEvent("finished"));
    EXPECT_EQ(host->fields("link")["lost"], 0) << "the finish was heard as a loss";

    // And the next broadcast finds the host through settings written anew.
    ASSERT_EQ(host->ask("reset"), "ok");
    beginBroadcast(*broadcaster);
    ASSERT_TRUE(hostReceives(*host, 10));
    expectIntact(host->fields("stats"));
    expectStreamOverTransport();
}

struct Stall {
    const char* name;
    bool midMessage;  // stopped while writing a message (the host held the stream until then)
};

void PrintTo(const Stall& stall, std::ostream* out) {
    *out << stall.name;
}

using StoppedBroadcaster = RowsOverEitherTransport<RecoveringBroadcast, Stall>;

TEST_P(StoppedBroadcaster, IsReportedLostWithinFourSecondsAndDialsAgainWhenItRuns) {
    ASSERT_NO_FATAL_FAILURE(goLive());
    ASSERT_TRUE(host->sawEvent("started"));
    Clock::time_point silentFrom;
    if (row().midMessage) {
        // With the host holding a frame, the kernel's buffers fill and the broadcaster is left in the
        // middle of writing a message; stopped there, the host then reads up to the cut.
        ASSERT_EQ(host->ask("stall"), "ok");
        ASSERT_TRUE(host->sawEvent("stalled"));
        std::this_thread::sleep_for(1500ms);
        broadcaster->signal(SIGSTOP);
        ASSERT_EQ(host->ask("resume"), "ok");
        silentFrom = Clock::now();
    } else {
        // Halted, it sends nothing but keepalives, which keep it alive.
        broadcaster->fields("halt");
        EXPECT_FALSE(host->sawEvent("lost", 4s)) << "a quiet broadcaster was taken for a stopped one";
        EXPECT_GE(broadcaster->fields("link")["keepalives"], 2);
        broadcaster->signal(SIGSTOP);
        silentFrom = Clock::now();
    }
    const bool lost = host->sawEvent("lost", 6s);
    const double reported = secondsSince(silentFrom);
    std::printf("[ figures  ] %s: broadcaster stopped %s: lost reported after %.2f s\n", transport.c_str(),
                row().name, reported);
    EXPECT_TRUE(lost);
    EXPECT_LT(reported, 4.0);
    EXPECT_EQ(host->fields("link")["silentBroadcasters"], 1);
    std::this_thread::sleep_for(std::chrono::duration<double>(std::max(0.0, 10 - secondsSince(silentFrom))));

    ASSERT_EQ(host->ask("reset"), "ok");
    broadcaster->signal(SIGCONT);
    ASSERT_TRUE(within(10s, [&] { return broadcaster->ask("connected") == "yes"; }))
        << "it never dialled again";
    EXPECT_TRUE(host->sawEvent("started")) << "its return is a new broadcast";
    ASSERT_EQ(broadcaster->ask("stream " + std::to_string(kFramesPerSecond)), "ok");
    ASSERT_TRUE(hostReceives(*host, 10));
    expectIntact(host->fields("stats"));
    expectStreamOverTransport();
}

INSTANTIATE_TEST_SUITE_P(Stalls, StoppedBroadcaster,
                         ::testing::Combine(::testing::Values(Stall{"betweenMessages", false},
                                                              Stall{"midMessage", true}),
                                            kEitherTransport),
                         rowAndTransportName<Stall>);

TEST_P(LinkRecovery, ASettingsFileOfAHundredMegabytesCostsTheHandshakeNothing) {
    // Valid JSON of the store's own shape, with one extra key of 100 MB: another writer of the user's.
    const std::string folder = runtime.path() + "/groups/" + kAppGroup;
    std::filesystem::create_directories(folder);
    for (const std::string& f : {runtime.path(), runtime.path() + "/groups", folder})
        std::filesystem::permissions(f, std::filesystem::perms::owner_all);
    {
        std::ofstream file(folder + "/settings.json", std::ios::binary);
        file << R"({"format":1,"id":"elsewhere","seq":1,"changes":[],"values":{"extra":")";
        const std::string chunk(1 << 20, 'x');
        for (int i = 0; i < 100; ++i) file << chunk;
        file << R"("}})";
    }
    host = startHost();
    broadcaster = startBroadcaster();
    const auto started = Clock::now();
    ASSERT_EQ(broadcaster->ask(std::string("start ") + kScreen + " 0"), "ok");
    ASSERT_TRUE(within(10s, [&] { return broadcaster->ask("connected") == "yes"; })) << "never connected";
    const double handshake = secondsSince(started);
    const ProcessUsage usage = host->usage();
    std::printf("[ figures  ] %s: 100 MB settings file: handshake %.2f s, host resident %.1f MB\n",
                transport.c_str(), handshake, static_cast<double>(usage.residentBytes) / kMiB);
    EXPECT_LT(handshake, 1.0);
    if (kResidentMemoryIsMeaningful) {
        EXPECT_LT(usage.residentBytes, 64 * kMiB);
    }
    EXPECT_LT(std::filesystem::file_size(folder + "/settings.json"), 64u * 1024)
        << "replaced by the first write";
    ASSERT_EQ(broadcaster->ask("stream " + std::to_string(kFramesPerSecond)), "ok");
    ASSERT_TRUE(hostReceives(*host, 10));
    expectStreamOverTransport();
}

INSTANTIATE_TEST_SUITE_P(Transports, LinkRecovery, kEitherTransport, transportName);

}  // namespace
}  // namespace ky::test
