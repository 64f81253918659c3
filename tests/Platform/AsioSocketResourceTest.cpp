// What a connection costs the process: memory follows the bytes that arrive, closing a connection
// never waits for the asio thread, and a flood of connections from a stranger leaves nothing behind.

#include <gtest/gtest.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "RURedOvarazEda/Platform/Linux/KYAsioLoop.h"
#include "RURedOvarazEda/Platform/Linux/KYAsioSocket.h"
#include "RURedOvarazEda/Platform/Linux/KYThreadSerialQueue.h"
#include "Support/Eventually.h"
#include "Support/PeerProcess.h"
#include "Support/ProcessUsage.h"
#include "tools/Loopback.h"

namespace ky {
namespace {

using namespace std::chrono_literals;
using test::ProcessUsage;

// Under a sanitizer the allocator and the address space are the sanitizer's, so neither figure says
// anything of the code under test.
constexpr bool kMemoryIsMeaningful = test::kResidentMemoryIsMeaningful;
constexpr std::int64_t kMiB = 1024 * 1024;

// Bytes glibc's allocator has handed out and not had back, in every arena.
std::int64_t heapInUse() {
    struct mallinfo2 info = mallinfo2();
    return static_cast<std::int64_t>(info.uordblks + info.hblkhd);
}

// The process's address space (VmSize), in bytes.
std::int64_t addressSpace() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmSize:")) return std::stoll(line.substr(7)) * 1024;
    return 0;
}

// A plain TCP connection to 127.0.0.1:`port`, -1 when it failed; a connect that the listener's full
// backlog holds up gives up after `patience`.
int dial(std::uint16_t port, std::chrono::milliseconds patience = 2s) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval limit{0, static_cast<suseconds_t>(std::chrono::microseconds(patience).count())};
    limit.tv_sec = limit.tv_usec / 1'000'000;
    limit.tv_usec %= 1'000'000;
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in a = tools::loopbackAddress(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    close(fd);
    return -1;
}

// Closes with a reset rather than a FIN, leaving no TIME_WAIT behind to use up the local ports.
void closeWithReset(int fd) {
    linger abortive{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    close(fd);
}

std::uint16_t localPortOf(int fd) {
    sockaddr_in a{};
    socklen_t length = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    return ntohs(a.sin_port);
}

bool sendAll(int fd, const void* bytes, std::size_t size) {
    const char* at = static_cast<const char*>(bytes);
    while (size > 0) {
        ssize_t n = send(fd, at, size, MSG_NOSIGNAL);
        if (n <= 0) return false;
        at += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// The bytes queued in the kernel on both ends of the connection between the two ports, as
// /proc/net/tcp shows them: what one end has not yet had acknowledged plus what the other has not
// read. -1 when the connection is not in the table.
long queuedBetween(std::uint16_t clientPort, std::uint16_t serverPort) {
    char client[16], server[16];
    std::snprintf(client, sizeof client, "0100007F:%04X", clientPort);
    std::snprintf(server, sizeof server, "0100007F:%04X", serverPort);
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the column names
    long queued = 0;
    int found = 0;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues;
        fields >> slot >> local >> remote >> state >> queues;
        bool outbound = local == client && remote == server, inbound = local == server && remote == client;
        if (!outbound && !inbound) continue;
        ++found;
        std::size_t colon = queues.find(':');
        queued += std::stol(queues.substr(0, colon), nullptr, 16) +
                  std::stol(queues.substr(colon + 1), nullptr, 16);
    }
    return found == 2 ? queued : -1;
}

std::uint8_t patternByte(std::size_t at) {
    return static_cast<std::uint8_t>(at * 131 + (at >> 11));
}

// Keeps what a listener accepts and counts the callbacks; reads are served on the delegate queue.
class Keeper : public AsyncSocketDelegate {
public:
    void socketDidAcceptNewSocket(AsyncSocket&, const AsyncSocketPtr& newSocket) override {
        std::lock_guard lock(mutex);
        accepted.push_back(newSocket);
        ++accepts;
    }
    void socketDidDisconnect(AsyncSocket&, const std::optional<Error>& error) override {
        if (error) lastError = error->description();
        ++disconnects;
    }
    void socketDidReadData(AsyncSocket&, const Data& data, std::int64_t tag) override {
        std::lock_guard lock(mutex);
        reads.emplace_back(tag, data);
    }

    std::mutex mutex;
    std::vector<AsyncSocketPtr> accepted;
    std::vector<std::pair<std::int64_t, Data>> reads;
    std::atomic<int> accepts{0}, disconnects{0};
    std::string lastError;  // the delegate queue's
};

class AsioSocketResourceTest : public ::testing::Test {
protected:
    void SetUp() override {
        listener = AsioSocket::make(keeper, queue);
        ASSERT_TRUE(listener->acceptOnLoopback(0, nullptr));
        port = listener->localPort();
    }
    void TearDown() override {
        queue->sync([&] { keeper->accepted.clear(); });
    }
    AsyncSocketPtr acceptOne(int& far) {
        int before = keeper->accepts;
        far = dial(port);
        EXPECT_GE(far, 0);
        EXPECT_TRUE(test::eventually([&] { return keeper->accepts > before; }));
        std::lock_guard lock(keeper->mutex);
        return keeper->accepted.back();
    }

    SerialQueuePtr queue = ThreadSerialQueue::make("test.resources");
    std::shared_ptr<Keeper> keeper = std::make_shared<Keeper>();
    AsyncSocketPtr listener;
    std::uint16_t port = 0;
};

TEST_F(AsioSocketResourceTest, AnIdleConnectionHoldsNoReadChunk) {
    if (!kMemoryIsMeaningful) GTEST_SKIP() << "the allocator is the sanitizer's";
    int first = -1;
    acceptOne(first);  // the first connection sets up what all of them share
    constexpr int kConnections = 200;
    std::vector<int> far;
    std::int64_t before = heapInUse();
    for (int i = 0; i < kConnections; ++i) far.push_back(dial(port));
    ASSERT_TRUE(test::eventually([&] { return keeper->accepts == kConnections + 1; }));
    AsioLoop::shared().runSync([] {});  // each accepted socket has set up its read-ahead by then
    std::int64_t perConnection = (heapInUse() - before) / kConnections;
    std::printf("heap per idle connection: %lld bytes\n", static_cast<long long>(perConnection));
    EXPECT_LT(perConnection, 16 * 1024) << "an idle connection holds a whole read chunk";
    for (int fd : far) close(fd);
    close(first);
}

TEST_F(AsioSocketResourceTest, AnAnnouncedPayloadCostsOnlyTheBytesThatArrived) {
    if (!kMemoryIsMeaningful) GTEST_SKIP() << "the address space is the sanitizer's";
    int far = -1;
    AsyncSocketPtr accepted = acceptOne(far);
    std::int64_t before = addressSpace();
    accepted->readDataToLength(1'600'000'000, -1, 1);
    std::vector<std::uint8_t> megabyte(1'000'000, 'x');
    ASSERT_TRUE(sendAll(far, megabyte.data(), megabyte.size()));
    // Read by the socket, not merely queued in the kernel; then the peer stops.
    ASSERT_TRUE(test::eventually([&] { return queuedBetween(localPortOf(far), port) == 0; }));
    std::int64_t grown = addressSpace() - before;
    std::printf("address space grown by %lld KiB for 1 MB of a 1.6 GB read\n",
                static_cast<long long>(grown / 1024));
    EXPECT_LT(grown, 64 * kMiB);
    close(far);
    ASSERT_TRUE(test::eventually([&] { return keeper->disconnects == 1; }));
    queue->sync([&] { EXPECT_TRUE(keeper->reads.empty()); });
}

TEST_F(AsioSocketResourceTest, ExactLengthReadsCompleteWithTheirBytesAndNoMore) {
    const std::size_t lengths[] = {64 * 1024 + 1, 1'400'000, 16 * 1024 * 1024};
    int far = -1;
    AsyncSocketPtr accepted = acceptOne(far);
    std::size_t sent = 0;
    std::vector<std::uint8_t> stream;
    for (std::size_t length : lengths) {
        for (std::size_t i = 0; i < length; ++i) stream.push_back(patternByte(sent + i));
        sent += length;
        for (char c : std::string_view("tail\r\n")) stream.push_back(static_cast<std::uint8_t>(c));
        accepted->readDataToLength(length, -1, static_cast<std::int64_t>(length));
        accepted->readDataToData(CRLFData(), -1, 0);
    }
    auto sender = std::async(std::launch::async, [&] { return sendAll(far, stream.data(), stream.size()); });
    ASSERT_TRUE(test::eventuallyWhileMoving(
        [&] {
            std::lock_guard lock(keeper->mutex);
            return keeper->reads.size() == 2 * std::size(lengths);
        },
        [&] {
            std::lock_guard lock(keeper->mutex);
            return keeper->reads.size();
        }));
    EXPECT_TRUE(sender.get());
    std::lock_guard lock(keeper->mutex);
    std::size_t at = 0;
    for (std::size_t i = 0; i < std::size(lengths); ++i) {
        const auto& [tag, payload] = keeper->reads[2 * i];
        EXPECT_EQ(tag, static_cast<std::int64_t>(lengths[i]));
        ASSERT_EQ(payload.size(), lengths[i]);
        bool same = true;
        for (std::size_t b = 0; b < payload.size() && same; ++b)
            same = payload.bytes()[b] == patternByte(at + b);
        EXPECT_TRUE(same) << "payload " << i << " differs";
        at += lengths[i];
        EXPECT_EQ(keeper->reads[2 * i + 1].second.view(), "tail\r\n");
    }
    close(far);
}

// The asio thread is held inside a handler of the test's own while the delegate queue closes every
// connection: each close returns all the same, and the descriptors go once the thread is free again.
TEST_F(AsioSocketResourceTest, ClosingThousandsOfConnectionsNeverWaitsForTheAsioThread) {
    constexpr int kConnections = 10'000;
    test::PeerProcess holder("ConnectionHolderPeer", {});
    const int baseline = ProcessUsage::now().fileDescriptors;  // with the line to the holder
    ASSERT_EQ(holder.ask("hold " + std::to_string(port) + " " + std::to_string(kConnections)),
              "held " + std::to_string(kConnections));
    ASSERT_TRUE(test::eventuallyWhileMoving([&] { return keeper->accepts == kConnections; },
                                            [&] { return keeper->accepts.load(); }));

    std::promise<void> release;
    std::atomic<bool> held{false};
    AsioLoop::shared().post([&held, gate = release.get_future().share()] {
        held = true;
        gate.wait_for(2 * test::kPatience);
    });
    ASSERT_TRUE(test::eventually([&] { return held.load(); }));
    std::atomic<int> closed{0};
    queue->async([&] {
        std::lock_guard lock(keeper->mutex);
        // Half by disconnect, half by letting go: neither may wait for the held thread.
        for (std::size_t i = 0; i < keeper->accepted.size(); ++i, ++closed)
            if (i % 2 == 0)
                keeper->accepted[i]->disconnect();
            else
                keeper->accepted[i].reset();
    });
    bool allReturned = test::eventually([&] { return closed == kConnections; });
    release.set_value();
    EXPECT_TRUE(allReturned) << closed << " of " << kConnections
                             << " closes returned while the asio thread was busy";

    EXPECT_TRUE(test::eventually([&] { return keeper->disconnects == kConnections / 2; }));
    queue->sync([&] { keeper->accepted.clear(); });
    EXPECT_TRUE(test::eventually([&] { return ProcessUsage::now().fileDescriptors == baseline; }))
        << ProcessUsage::now().fileDescriptors << " descriptors open, " << baseline << " before";
    EXPECT_EQ(holder.ask("release"), "released");
}

TEST_F(AsioSocketResourceTest, ConnectionsTheDelegateHasNotTakenWaitInTheBacklog) {
    constexpr int kDialled = 20;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    queue->async([released] { released.wait(); });  // a delegate busy for a while
    const int before = ProcessUsage::now().fileDescriptors;
    std::vector<int> far;
    for (int i = 0; i < kDialled; ++i) far.push_back(dial(port));
    ASSERT_EQ(std::count(far.begin(), far.end(), -1), 0) << "the backlog holds this many connections";
    std::this_thread::sleep_for(200ms);  // time for an eager listener to accept them all
    // Our own ends, and at most the one accepted connection that waits for the delegate.
    EXPECT_LE(ProcessUsage::now().fileDescriptors, before + kDialled + 1);
    release.set_value();
    EXPECT_TRUE(test::eventually([&] { return keeper->accepts == kDialled; })) << keeper->accepts;
    for (int fd : far) closeWithReset(fd);
}

// A host's way with strangers: a few connections wait for their first line, the oldest making room for
// each new one, and one that sends its line gets an answer.
class Doorkeeper : public AsyncSocketDelegate {
public:
    static constexpr std::size_t kWaiting = 16;

    void socketDidAcceptNewSocket(AsyncSocket&, const AsyncSocketPtr& newSocket) override {
        ++accepts;
        newSocket->readDataToData(CRLFData(), 2.0, 512, 0);
        waiting.push_back(newSocket);
        if (waiting.size() > kWaiting) {
            waiting.front()->disconnect();
            waiting.pop_front();
        }
    }
    void socketDidReadData(AsyncSocket& sock, const Data& data, std::int64_t) override {
        if (data.view() != "hello\r\n") return sock.disconnect();
        ++answered;
        sock.writeData(Data::copy("ok\r\n"), -1, 0);
    }
    void socketDidDisconnect(AsyncSocket& sock, const std::optional<Error>&) override {
        std::erase_if(waiting, [&](const AsyncSocketPtr& s) { return s.get() == &sock; });
    }
    void closeAll() {
        for (const AsyncSocketPtr& s : waiting) s->disconnect();
        waiting.clear();
    }

    std::atomic<int> accepts{0}, answered{0};

private:
    std::deque<AsyncSocketPtr> waiting;  // the delegate queue's
};

// Connects as a well-behaved client would and waits for the answer to its line.
bool greet(std::uint16_t port) {
    int fd = dial(port);
    if (fd < 0) return false;
    char answer[8] = {};
    std::size_t got = 0;
    bool sent = sendAll(fd, "hello\r\n", 7);
    while (sent && got < 4) {
        ssize_t n = recv(fd, answer + got, 4 - got, 0);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    close(fd);
    return std::string_view(answer, got) == "ok\r\n";
}

TEST(AsioSocketFloodTest, AConnectFloodLeavesNothingBehindAndAClientIsStillServed) {
    auto queue = ThreadSerialQueue::make("test.flood");
    auto doorkeeper = std::make_shared<Doorkeeper>();
    AsyncSocketPtr listener = AsioSocket::make(doorkeeper, queue);
    ASSERT_TRUE(listener->acceptOnLoopback(0, nullptr));
    const std::uint16_t port = listener->localPort();
    // Counted before any connection: one closed a moment ago may still be open on the asio thread.
    const int descriptorsBefore = ProcessUsage::now().fileDescriptors;
    ASSERT_TRUE(greet(port));  // the first connection sets up what all of them share
    const ProcessUsage before = ProcessUsage::inUse();

    constexpr auto kFlood = 3s;
    constexpr int kMostConnects = 200'000;
    std::atomic<bool> flooding{true};
    std::int64_t mostResident = before.residentBytes;
    int connects = 0;
    std::thread stranger([&] {
        std::vector<int> held;
        auto end = std::chrono::steady_clock::now() + kFlood;
        for (int i = 0; i < kMostConnects && std::chrono::steady_clock::now() < end; ++i) {
            int fd = dial(port, 500ms);
            if (fd < 0) continue;
            ++connects;
            if (i % 50 == 0 && held.size() < 100)
                held.push_back(fd);
            else if (i % 16 == 0)
                close(fd);
            else
                closeWithReset(fd);
            if (i % 256 == 0) mostResident = std::max(mostResident, ProcessUsage::now().residentBytes);
        }
        for (int fd : held) closeWithReset(fd);
        flooding = false;
    });
    // A client that arrives in the middle of the flood; it may try again, as a broadcaster would.
    bool served = false;
    std::this_thread::sleep_for(1s);
    for (int attempt = 0; attempt < 10 && !served; ++attempt) served = greet(port);
    stranger.join();

    std::printf("%d connects in %lld s, %d accepted; resident grew by at most %lld KiB\n", connects,
                static_cast<long long>(kFlood.count()), doorkeeper->accepts.load(),
                static_cast<long long>((mostResident - before.residentBytes) / 1024));
    EXPECT_TRUE(served) << "no client got its line read during the flood";
    EXPECT_GT(connects, 1000) << "too few connects to call this a flood";
    queue->sync([&] { doorkeeper->closeAll(); });
    EXPECT_TRUE(test::eventually([&] { return ProcessUsage::now().fileDescriptors == descriptorsBefore; }))
        << ProcessUsage::now().fileDescriptors << " descriptors open, " << descriptorsBefore << " before";
    if (kMemoryIsMeaningful) {
        EXPECT_LT(mostResident - before.residentBytes, 64 * kMiB);
    }
    listener->disconnect();
}

}  // namespace
}  // namespace ky
