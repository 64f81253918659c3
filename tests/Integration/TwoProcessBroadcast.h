#pragma once
// A broadcast between two real processes for the fault and soak tests: HostPeer and BroadcasterPeer on
// a runtime folder of the test's own, over real sockets on 127.0.0.1, with the waits and readings the
// tests share. Every wait is bounded.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "Support/Eventually.h"
#include "Support/PeerProcess.h"
#include "Support/ProcessUsage.h"
#include "Support/TempFolder.h"

namespace ky::test {

using namespace std::chrono_literals;

inline constexpr std::int64_t kMiB = 1 << 20;
/// The broadcaster's bounds: its memory guard's hard limit, and the footprint it keeps below at steady
/// state.
inline constexpr std::int64_t kHardLimit = 45 * kMiB;
inline constexpr std::int64_t kSteadyLimit = 30 * kMiB;

/// The demo's screen and target: 1170 x 2532 to 720 x 1280, below the limiter's 30 frames a second.
inline constexpr const char* kScreen = "1170 2532 720 1280";
inline constexpr double kFramesPerSecond = 25;

/// "a=1 b=2" as a map; a missing key reads as -999.
class Fields {
public:
    explicit Fields(const std::string& text) : text_(text) {
        std::istringstream in(text);
        for (std::string pair; in >> pair;)
            if (auto eq = pair.find('='); eq != std::string::npos)
                values_[pair.substr(0, eq)] = std::stoll(pair.substr(eq + 1));
    }
    std::int64_t operator[](const std::string& key) const {
        auto it = values_.find(key);
        return it == values_.end() ? -999 : it->second;
    }
    const std::string& text() const { return text_; }

private:
    std::string text_;
    std::map<std::string, std::int64_t> values_;
};

/// The host's counts show every frame it got whole and in order, each byte as sent.
inline void expectIntact(const Fields& stats) {
    EXPECT_GT(stats["frames"], 0);
    EXPECT_EQ(stats["exact"], stats["frames"]);
    EXPECT_EQ(stats["corrupt"], 0);
    EXPECT_EQ(stats["disorder"], 0);
}

/// One peer process and the talk with it.
class Peer {
public:
    /// `transport` "shm" lets the peer use the shared-memory transport where the other end has it.
    Peer(const std::string& program, const std::string& runtime, const std::string& appGroup,
         const std::string& transport = "tcp")
        : process_(std::make_unique<PeerProcess>(program,
                                                 std::vector<std::string>{runtime, appGroup, transport})) {}

    std::string ask(const std::string& command, std::chrono::milliseconds limit = 10s) {
        return process_->ask(command, limit).value_or("no reply to " + command);
    }
    Fields fields(const std::string& command) { return Fields(ask(command)); }
    ProcessUsage usage() { return ProcessUsage::parse(ask("usage")); }
    ProcessUsage inUse() { return ProcessUsage::parse(ask("in-use")); }

    /// Waits for an event that contains `fragment`, dropping the others on the way.
    bool sawEvent(const std::string& fragment, std::chrono::milliseconds limit = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            std::optional<std::string> event = process_->nextEvent(left);
            if (!event) return false;
            if (event->find(fragment) != std::string::npos) return true;
        }
    }

    /// Stops (SIGSTOP) or continues (SIGCONT) the process, as a debugger or a hung system would.
    void signal(int number) { process_->signal(number); }

    /// Ends the process at once, as the system kills an app, and reaps it.
    void kill() {
        process_->signal(SIGKILL);
        process_->wait(5s);
    }

private:
    std::unique_ptr<PeerProcess> process_;
};

class TwoProcessBroadcast : public ::testing::Test {
protected:
    std::unique_ptr<Peer> startHost() {
        auto host = std::make_unique<Peer>("HostPeer", runtime.path(), kAppGroup, transport);
        EXPECT_EQ(host->ask(std::string("setup ") + kScreen), "ok");
        return host;
    }
    std::unique_ptr<Peer> startBroadcaster(const std::string& appGroup = kAppGroup) {
        return std::make_unique<Peer>("BroadcasterPeer", runtime.path(), appGroup, transport);
    }

    /// A new broadcast on `broadcaster`, streaming once it is connected to the host.
    void beginBroadcast(Peer& broadcaster, bool audio = true) {
        ASSERT_EQ(broadcaster.ask(std::string("start ") + kScreen + (audio ? " 1" : " 0")), "ok");
        ASSERT_TRUE(within(10s, [&] { return broadcaster.ask("connected") == "yes"; })) << "never connected";
        ASSERT_EQ(broadcaster.ask("stream " + std::to_string(kFramesPerSecond)), "ok");
    }

    /// Waits until the host has counted at least `count` frames since its last reset.
    bool hostReceives(Peer& host, std::int64_t count, std::chrono::milliseconds limit = 15s) {
        return within(limit, [&] { return host.fields("stats")["frames"] >= count; });
    }

    /// Waits until the host's frame count has stood still for half a second: what was sent is in.
    void hostSettles(Peer& host, std::chrono::milliseconds limit = 15s) {
        std::int64_t before = -1;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (std::int64_t now = host.fields("stats")["frames"];
             now != before && std::chrono::steady_clock::now() < deadline;
             now = host.fields("stats")["frames"]) {
            before = now;
            std::this_thread::sleep_for(500ms);
        }
    }

    /// Halts the stream, waits until the host has what was sent, and checks that every frame the
    /// broadcaster converted in this broadcast arrived, whole and in order: the host's counts must start
    /// with the broadcast (a new host, or one reset before the broadcast began). Frames the broadcaster
    /// dropped before converting them (the frame-rate limiter drops some that a loaded machine delivers
    /// early) never left it; every frame has one fate. Returns the broadcaster's counts.
    Fields expectEveryConvertedFrameArrived(Peer& host, Peer& broadcaster) {
        const Fields halted = broadcaster.fields("halt");
        hostSettles(host);
        const Fields stats = host.fields("stats");
        expectIntact(stats);
        EXPECT_EQ(halted["offered"], halted["sent"]);
        // Over shared memory a frame that finds every slot held by the host is dropped unconverted.
        EXPECT_EQ(halted["sent"], halted["converted"] + halted["limited"] + halted["shed"] +
                                      halted["unconnected"] + halted["noSlot"]);
        // And one whose packet the socket would have had to wait for (the host behind, audio filling the
        // socket's buffer) is dropped there, counted: what went out is what the host has.
        EXPECT_EQ(stats["frames"], overSharedMemory() ? halted["written"] : halted["converted"])
            << "frames converted and sent did not arrive; broadcaster: " << halted.text()
            << "; host: " << stats.text();
        EXPECT_LE(halted["written"], halted["converted"]);
        return halted;
    }

    bool overSharedMemory() const { return transport == "shm"; }

    /// The broadcaster's connection now is, or is not, the shared-memory one, as the transport says.
    void expectTransportInUse(Peer& broadcaster) {
        EXPECT_EQ(broadcaster.fields("shm")["on"], overSharedMemory() ? 1 : 0) << broadcaster.ask("shm");
    }

    /// The frames and audio the host counted since its last reset came over the transport asked for, and
    /// the shared path refused nothing.
    void expectCarriedOverTransport(Peer& host) {
        const Fields stats = host.fields("stats");
        const Fields shm = host.fields("shm");
        EXPECT_EQ(shm["admitted"] > 0, overSharedMemory()) << shm.text();
        if (overSharedMemory()) {
            EXPECT_GE(shm["frames"], stats["frames"]) << shm.text() << "; " << stats.text();
            EXPECT_GE(shm["audio"], stats["audio"]) << shm.text() << "; " << stats.text();
        } else {
            EXPECT_EQ(shm["frames"] + shm["audio"], 0) << shm.text();
        }
        EXPECT_EQ(shm["badHeader"] + shm["badSize"], 0) << shm.text();
    }

    /// Both of the above: the stream goes over the transport asked for, and went over it.
    void expectStreamOverTransport(Peer& host, Peer& broadcaster) {
        expectTransportInUse(broadcaster);
        expectCarriedOverTransport(host);
    }

    /// What the broadcaster logs when its host dies under it: the shared-memory connection's end, or the
    /// TCP one's.
    const char* connectionLostLog() const {
        return overSharedMemory() ? "ended, going on over TCP" : "log Client DidDisconnect failed:";
    }

    /// The largest resident size `peer` reports, read every tenth of a second for `span`.
    static std::int64_t largestResident(Peer& peer, std::chrono::milliseconds span) {
        std::int64_t largest = 0;
        for (auto left = span; left.count() > 0; left -= 100ms) {
            std::this_thread::sleep_for(100ms);
            largest = std::max(largest, peer.usage().residentBytes);
        }
        return largest;
    }

    /// Asks `condition` a few times a second (each asking is a round trip to a peer) until it holds.
    template <typename Condition>
    static bool within(std::chrono::milliseconds limit, Condition condition) {
        return eventually(
            [&] {
                if (condition()) return true;
                std::this_thread::sleep_for(50ms);
                return false;
            },
            limit);
    }

    static constexpr const char* kAppGroup = "group.ky.integration";
    TempFolder runtime;
    /// What the peers started from now on may use: "tcp", or "shm" where both ends have it.
    std::string transport = "tcp";
};

/// A broadcast whose stream is under way between a host and a broadcaster the fixture holds.
class LiveBroadcast : public TwoProcessBroadcast {
protected:
    void goLive() {
        host = startHost();
        broadcaster = startBroadcaster();
        beginBroadcast(*broadcaster);
        ASSERT_TRUE(hostReceives(*host, 10));
    }
    void expectStreamOverTransport() { TwoProcessBroadcast::expectStreamOverTransport(*host, *broadcaster); }
    std::unique_ptr<Peer> host, broadcaster;
};

}  // namespace ky::test
