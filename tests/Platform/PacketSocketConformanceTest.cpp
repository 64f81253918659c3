// The packet socket's and shared memory's contract, run against every implementation: the Linux adapters
// (a Unix sequenced-packet socket and sealed memfds) and the in-process network of the logic tests.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "RURedOvarazEda/Core/KYErrorDomains.h"
#include "RURedOvarazEda/Platform/KYPlatform.h"
#include "Support/Eventually.h"
#include "Support/InProcessPacketNetwork.h"
#include "Support/PacketRecorder.h"
#include "Support/SocketFiles.h"
#include "Support/TempFolder.h"

namespace ky {
namespace {

using test::PacketRecorder;

// One implementation under test: the platform whose packet sockets and shared memory the tests
// drive, and the way to fake a killed listener there. `leaveStale` belongs to the transport
// because a stale path is a file on disk for the Unix socket but an entry inside the network
// object for the in-process one.
struct Transport {
    Platform platform;
    /// Leaves `path` as a listener whose process was killed leaves it: taken, nobody listening.
    std::function<void(const std::string& path)> leaveStale;
};

// The test parameter holds a function rather than a ready Transport, so each test builds its own
// in the fixture and no listener or stale path carries over through a shared one. `name` ends up
// in the test's name and in failure output.
struct TransportFactory {
    std::string name;
    std::function<Transport()> make;
};

// The ASSERT inside the lambda returns from the lambda only: if the stale file can't be made, the
// test is marked failed but its next lines still run. The socket type has to match that of the
// listeners, which is sequenced-packet.
Transport unixTransport() {
    return {Platform::linuxDefaults(),
            [](const std::string& path) { ASSERT_TRUE(test::leaveStaleSocketFile(path, SOCK_SEQPACKET)); }};
}

// Starts from the Linux platform and lets the network install its own parts over it. `leaveStale`
// holds a shared pointer to that same network, so the stale path appears where this transport's
// sockets look, and the network lives at least as long as the function.
Transport inProcessTransport() {
    Transport transport{Platform::linuxDefaults(), nullptr};
    auto network = test::InProcessPacketNetwork::make();
    network->install(transport.platform);
    transport.leaveStale = [network](const std::string& path) { network->leaveStale(path); };
    return transport;
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in TransportFactory's
// namespace. Without it a failure would print the parameter as raw bytes.
void PrintTo(const TransportFactory& factory, std::ostream* out) {
    *out << factory.name;
}

// A listener and one connection to it, both ends' delegates recording.
class PacketSocketConformance : public ::testing::TestWithParam<TransportFactory> {
protected:
    // The order of these members matters, as they are initialised from top to bottom: `platform`
    // refers into `transport`, `path` needs `folder`, and `listener` and `dialer` call make(),
    // which reads `platform` and takes a recorder. Destruction runs the other way, so the fixture
    // drops its sockets before the folder and the platform.
    const Transport transport = GetParam().make();
    const Platform& platform = transport.platform;
    test::TempFolder folder;
    const std::string path = folder.path() + "/link.sock";
    std::shared_ptr<PacketRecorder> hostSide = std::make_shared<PacketRecorder>();
    std::shared_ptr<PacketRecorder> dialSide = std::make_shared<PacketRecorder>();
    PacketSocketPtr listener = make(hostSide);
    PacketSocketPtr dialer = make(dialSide);
    PacketSocketPtr accepted;

    // Returns a socket that is neither listening nor connected; the test decides which by calling
    // listen() or connect() on it. Every socket gets a serial queue of its own, so holding up one
    // end's delegate does not hold up the other's.
    PacketSocketPtr make(const std::shared_ptr<PacketRecorder>& recorder) {
        return platform.makePacketSocket(recorder, platform.makeSerialQueue("ky.test.packets"));
    }

    // Listening comes first, since a connect to a path where nobody listens fails. The recorder
    // gives up its reference in takeAccepted(), so `accepted` is what keeps the host's end open
    // from then on. A failed ASSERT here returns from this helper, not from the test that called
    // it.
    void connect() {
        Error error;
        ASSERT_TRUE(listener->listen(path, &error)) << error.description();
        ASSERT_TRUE(dialer->connect(path, &error)) << error.description();
        accepted = hostSide->takeAccepted();
        ASSERT_TRUE(accepted);
    }

    // The region is exactly as long as the text, with no terminating zero: "first bytes" makes 11
    // bytes. Empty text yields null and a failed expectation, because a region of zero bytes is
    // refused.
    std::shared_ptr<WritableSharedRegion> regionWith(const std::string& text) {
        Error error;
        auto region = platform.sharedMemory->makeRegion(text.size(), &error);
        EXPECT_TRUE(region) << error.description();
        if (region) std::memcpy(region->writableBytes(), text.data(), text.size());
        return region;
    }
};

// Header and payload are two arguments but one packet, so "head|" and "payload" must arrive joined
// as "head|payload". Both ends live in this process, which is why either end's peer must show this
// process's own user and process ids.
TEST_P(PacketSocketConformance, PacketsArriveWholeAndInOrderBothWaysWithThisProcesssCredentials) {
    connect();
    EXPECT_EQ(dialer->send(Data::copy("head|"), Data::copy("payload"), nullptr), PacketSendResult::Sent);
    EXPECT_EQ(dialer->send(Data::copy("second"), Data(), nullptr), PacketSendResult::Sent);
    EXPECT_EQ(accepted->send(Data::copy("release"), Data(), nullptr), PacketSendResult::Sent);
    ASSERT_TRUE(hostSide->waitForPackets(2));
    ASSERT_TRUE(dialSide->waitForPackets(1));
    EXPECT_EQ(hostSide->packets(), (std::vector<std::string>{"head|payload", "second"}));
    EXPECT_EQ(dialSide->packets(), (std::vector<std::string>{"release"}));
    for (const PacketSocketPtr& end : {dialer, accepted}) {
        const std::optional<PeerCredentials> peer = end->peerCredentials();
        ASSERT_TRUE(peer);
        EXPECT_EQ(peer->uid, static_cast<std::int64_t>(geteuid()));
        EXPECT_EQ(peer->pid, static_cast<std::int64_t>(getpid()));
    }
    // A listener has no single peer, so it reports none even while a connection it accepted is
    // open.
    EXPECT_FALSE(listener->peerCredentials());
}

// A delegate queue that runs each closure the moment it is queued, on the queuing thread: what a queue that
// takes its closures at once may do, and so the earliest a socket's delegate can be called.
class AtOnceQueue final : public SerialQueue {
public:
    void async(std::function<void()> work) override { run(work); }
    void asyncAfter(double, std::function<void()> work) override { run(work); }
    void sync(const std::function<void()>& work) override { run(work); }
    // Never reports busy: if another thread is inside a closure this waits for the lock, then runs
    // the work and returns true.
    bool runIfIdle(const std::function<void()>& work) override {
        run(work);
        return true;
    }
    bool isCurrent() const override { return depth_ > 0; }
    const std::string& label() const override { return label_; }

private:
    void run(const std::function<void()>& work) {
        // The lock is recursive because a closure may queue another on the same queue, which then
        // runs nested on the same thread; a plain mutex would deadlock there. Closures from
        // different threads still run one after another.
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        ++depth_;
        work();
        --depth_;
    }
    std::recursive_mutex mutex_;
    // Counts nested closures, so an inner one that ends does not make the queue look idle while
    // the outer one still runs. It is atomic because isCurrent() reads it without the lock.
    std::atomic<int> depth_{0};
    const std::string label_ = "ky.test.at-once";
};

// With a queue that runs closures at once there is no delay in which credentials could be filled
// in late, so they must be set before the delegate is called. The recorder's notes from the moment
// of accept are checked, not the sockets afterwards. All 12 accepts are awaited first, so that no
// note is still to come.
TEST_P(PacketSocketConformance, EveryAcceptedConnectionKnowsItsPeerWhenTheDelegateHearsOfIt) {
    listener = platform.makePacketSocket(hostSide, std::make_shared<AtOnceQueue>());
    Error error;
    ASSERT_TRUE(listener->listen(path, &error)) << error.description();
    constexpr int kConnections = 12;  // within the listener's backlog
    std::vector<PacketSocketPtr> dialers;
    for (int i = 0; i < kConnections; ++i) {
        dialers.push_back(make(dialSide));
        ASSERT_TRUE(dialers.back()->connect(path, &error)) << error.description();
    }
    for (int i = 0; i < kConnections; ++i) ASSERT_TRUE(hostSide->takeAccepted());
    for (const std::optional<PeerCredentials>& peer : hostSide->credentialsAtAccept()) {
        ASSERT_TRUE(peer);
        EXPECT_EQ(peer->uid, static_cast<std::int64_t>(geteuid()));
    }
}

// The limit covers header and payload together: "head" is 4 bytes and the payload is the maximum
// less 4, which fits exactly, while "head!" makes it one byte too many. An empty packet gets the
// same TooLarge result. "after" shows that a refused send leaves the connection usable and puts
// nothing in the stream.
TEST_P(PacketSocketConformance, TheLargestPacketPassesAndALargerOrEmptyOneIsNotSent) {
    connect();
    const std::string largest(kMaxPacketBytes - 4, 'x');
    EXPECT_EQ(dialer->send(Data::copy("head"), Data::copy(largest), nullptr), PacketSendResult::Sent);
    EXPECT_EQ(dialer->send(Data::copy("head!"), Data::copy(largest), nullptr), PacketSendResult::TooLarge);
    EXPECT_EQ(dialer->send(Data(), Data(), nullptr), PacketSendResult::TooLarge);
    EXPECT_EQ(dialer->send(Data::copy("after"), Data(), nullptr), PacketSendResult::Sent);
    ASSERT_TRUE(hostSide->waitForPackets(2));
    EXPECT_EQ(hostSide->packets(), (std::vector<std::string>{"head" + largest, "after"}));
}

// The write after mapping proves that both ends see the same memory and not a copy: "later"
// overwrites the 5 bytes of "first", and the reader's existing mapping shows it without another
// packet.
TEST_P(PacketSocketConformance, ARegionPassedMapsReadOnlyAndSharesTheMakersLaterWrites) {
    connect();
    auto region = regionWith("first bytes");
    ASSERT_TRUE(region);
    EXPECT_EQ(dialer->send(Data::copy("slots"), Data(), region.get()), PacketSendResult::Sent);
    ASSERT_TRUE(hostSide->waitForPackets(1));
    std::unique_ptr<PassedRegion> passed = hostSide->takeRegion(0);
    ASSERT_TRUE(passed);
    Error error;
    std::shared_ptr<const SharedRegion> mapped = passed->mapReadOnly(region->size(), &error);
    ASSERT_TRUE(mapped) << error.description();
    ASSERT_EQ(mapped->size(), region->size());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(mapped->bytes()), mapped->size()), "first bytes");
    std::memcpy(region->writableBytes(), "later", 5);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(mapped->bytes()), 5), "later");
    EXPECT_FALSE(passed->mapReadOnly(region->size(), &error)) << "a region maps at most once";
}

// The region has 16 bytes and is asked for as 17 and as 15, so a size that is too small is refused
// just like one that is too large. It is sent twice to give each attempt a passed region of its
// own, as one maps at most once.
TEST_P(PacketSocketConformance, ARegionOfAnotherSizeThanExpectedIsRefused) {
    connect();
    auto region = regionWith("sixteen bytes!!!");
    ASSERT_TRUE(region);
    EXPECT_EQ(dialer->send(Data::copy("a"), Data(), region.get()), PacketSendResult::Sent);
    EXPECT_EQ(dialer->send(Data::copy("b"), Data(), region.get()), PacketSendResult::Sent);
    ASSERT_TRUE(hostSide->waitForPackets(2));
    Error error;
    EXPECT_FALSE(hostSide->takeRegion(0)->mapReadOnly(region->size() + 1, &error));
    EXPECT_EQ(error.domain, kSharedMemoryErrorDomain);
    EXPECT_EQ(error.code, static_cast<std::int64_t>(SharedMemoryErrorCode::WrongSize));
    EXPECT_FALSE(hostSide->takeRegion(1)->mapReadOnly(region->size() - 1, &error));
    EXPECT_EQ(error.code, static_cast<std::int64_t>(SharedMemoryErrorCode::WrongSize));
}

TEST_P(PacketSocketConformance, AnEndThatClosesIsToldAtTheOtherEndAndSendsThereFail) {
    connect();
    dialer->close();
    EXPECT_FALSE(dialer->isOpen());
    EXPECT_EQ(dialer->send(Data::copy("late"), Data(), nullptr), PacketSendResult::Closed);
    const std::optional<Error> told = hostSide->waitForClose();
    ASSERT_TRUE(told);
    EXPECT_EQ(told->code, static_cast<std::int64_t>(SharedMemoryErrorCode::PeerClosed));
    // Polled because being told of the close and isOpen() turning false need not happen at the
    // same instant.
    EXPECT_TRUE(test::eventually([&] { return !accepted->isOpen(); }));
    EXPECT_EQ(accepted->send(Data::copy("gone"), Data(), nullptr), PacketSendResult::Closed);
    EXPECT_EQ(dialSide->closes(), 0u) << "a local close calls nobody";
}

// No close() is called here: dropping the last PacketSocketPtr must close the connection by
// itself, and the dialing end must hear of it.
TEST_P(PacketSocketConformance, AConnectionTheDelegateDoesNotKeepClosesAtOnce) {
    Error error;
    ASSERT_TRUE(listener->listen(path, &error));
    ASSERT_TRUE(dialer->connect(path, &error));
    PacketSocketPtr taken = hostSide->takeAccepted();
    ASSERT_TRUE(taken);
    taken.reset();  // the recorder still holds none: it handed its only one over
    EXPECT_TRUE(dialSide->waitForClose());
}

// Each payload starts with its index, as in "17|ppp", so the packets that arrive prove that none
// was lost, repeated or reordered. The send that returned Full is not counted, and the exact count
// at the end shows that its packet never arrived.
TEST_P(PacketSocketConformance, ASenderThatOutrunsAHeldReaderIsToldFullAndNeverWaits) {
    connect();
    hostSide->hold();
    std::size_t sent = 0;
    PacketSendResult last = PacketSendResult::Sent;
    const Data payload = Data::copy(std::string(4096, 'p'));
    // A send that blocked would otherwise hang the whole run; the time limit turns that into a
    // failure. The loop's bound does the same for a transport that never reports Full.
    test::finishesWithin(
        test::kPatience,
        [&] {
            for (std::size_t i = 0; i < 100000 && last == PacketSendResult::Sent; ++i)
                if ((last = dialer->send(Data::copy(std::to_string(i) + "|"), payload, nullptr)) ==
                    PacketSendResult::Sent)
                    ++sent;
        },
        "sending to a held reader");
    EXPECT_EQ(last, PacketSendResult::Full);
    std::printf("[ figures ] %zu packets of 4 KiB sent before Full\n", sent);
    hostSide->release();
    ASSERT_TRUE(hostSide->waitForPackets(sent));
    const std::vector<std::string> packets = hostSide->packets();
    ASSERT_EQ(packets.size(), sent);
    for (std::size_t i = 0; i < sent; ++i)
        EXPECT_EQ(packets[i].substr(0, packets[i].find('|')), std::to_string(i));
}

// The steps build on each other's state. The dialer whose first connect failed is used again and
// must still be able to connect, and that connect also shows that the rival's failed listen did
// not take the path from the live listener.
TEST_P(PacketSocketConformance, AListenerTakesAFreeOrStalePathNeverALiveOneAndFreesItWhenClosed) {
    Error error;
    EXPECT_FALSE(dialer->connect(path, &error)) << "nobody listens yet";
    ASSERT_TRUE(listener->listen(path, &error)) << error.description();
    EXPECT_FALSE(listener->listen(path, &error)) << "a socket listens once";
    EXPECT_FALSE(make(hostSide)->listen(path, &error)) << "a live listener keeps its path";
    ASSERT_TRUE(dialer->connect(path, &error)) << "the first listener still listens: " << error.description();
    EXPECT_TRUE(hostSide->takeAccepted());
    listener->close();
    EXPECT_FALSE(make(dialSide)->connect(path, &error)) << "a closed listener freed its path";

    transport.leaveStale(path);
    EXPECT_FALSE(make(dialSide)->connect(path, &error)) << "nobody listens at a stale path";
    PacketSocketPtr successor = make(hostSide);
    ASSERT_TRUE(successor->listen(path, &error)) << "a stale path is replaced: " << error.description();
    EXPECT_TRUE(make(dialSide)->connect(path, &error)) << error.description();
    // A Unix socket address on Linux holds 108 bytes of path, and the file name alone is 200 here.
    // The in-process network has to refuse it too, so that logic tests meet the same limit.
    EXPECT_FALSE(make(hostSide)->listen(folder.path() + "/" + std::string(200, 'n'), &error))
        << "longer than a socket address holds";
}

// The in-process network passes no region that is not its own heap block, nor the real socket one that
// is no memfd: a region the platform did not make is never passed, and the connection goes on.
class BorrowedRegion final : public WritableSharedRegion {
public:
    const std::uint8_t* bytes() const override { return bytes_.data(); }
    std::size_t size() const override { return bytes_.size(); }
    std::uint8_t* writableBytes() override { return bytes_.data(); }

private:
    // The bytes sit inside the object itself, so there is no file descriptor or platform-made
    // block that a transport could pass on.
    std::array<std::uint8_t, 64> bytes_{};
};

// Any result but Sent will do for the borrowed region, as the contract does not fix which one.
// "plain" must then be packet 0 and carry no region, which shows that nothing of the refused send
// went out, not even its header.
TEST_P(PacketSocketConformance, ARegionThePlatformDidNotMakeIsNotSentAndTheConnectionGoesOn) {
    connect();
    BorrowedRegion borrowed;
    EXPECT_NE(dialer->send(Data::copy("borrowed"), Data(), &borrowed), PacketSendResult::Sent);
    EXPECT_EQ(dialer->send(Data::copy("plain"), Data(), nullptr), PacketSendResult::Sent);
    ASSERT_TRUE(hostSide->waitForPackets(1));
    EXPECT_EQ(hostSide->packets(), (std::vector<std::string>{"plain"}));
    EXPECT_FALSE(hostSide->takeRegion(0));
}

// The queue runs each closure on the thread that queued it, so the recorded thread ids tell who
// queued the callback. Had connect(), send() or close() queued one from its caller, this test's
// own thread would be among them. Both sockets are replaced before connect(), which uses the
// fixture's members.
TEST_P(PacketSocketConformance, NoCallbackRunsOnTheCallersThreadEvenOnAQueueThatRunsAtOnce) {
    const auto atOnce = std::make_shared<AtOnceQueue>();
    listener = platform.makePacketSocket(hostSide, atOnce);
    dialer = platform.makePacketSocket(dialSide, atOnce);
    connect();
    EXPECT_EQ(dialer->send(Data::copy("to host"), Data(), nullptr), PacketSendResult::Sent);
    EXPECT_EQ(accepted->send(Data::copy("to dialer"), Data(), nullptr), PacketSendResult::Sent);
    ASSERT_TRUE(hostSide->waitForPackets(1));
    ASSERT_TRUE(dialSide->waitForPackets(1));
    accepted->close();
    ASSERT_TRUE(dialSide->waitForClose());
    std::vector<std::thread::id> threads = hostSide->callbackThreads();
    for (std::thread::id thread : dialSide->callbackThreads()) threads.push_back(thread);
    // The host's side records the accept and one packet, the dialer's side one packet and the
    // close. Closing `accepted` locally adds none for the host.
    EXPECT_EQ(threads.size(), 4u) << "an accept, two packets and a close";
    for (std::thread::id thread : threads) EXPECT_NE(thread, std::this_thread::get_id());
}

// A queue whose first closure waits until let go: a delegate queue that is busy for as long as it likes.
class BlockedQueue {
public:
    explicit BlockedQueue(const Platform& platform) : queue(platform.makeSerialQueue("ky.test.blocked")) {
        // The closure holds its own reference to the gate, so the gate stays valid even if this
        // object goes first. The predicate covers a release that comes before the wait starts, and
        // the time limit frees the queue's thread if nobody lets go.
        queue->async([gate = gate_] {
            std::unique_lock<std::mutex> lock(gate->mutex);
            gate->changed.wait_for(lock, test::kPatience, [&] { return gate->released; });
        });
    }
    // A test that returns early on a failed ASSERT still unblocks the queue.
    ~BlockedQueue() { release(); }
    void release() {
        std::lock_guard<std::mutex> lock(gate_->mutex);
        gate_->released = true;
        gate_->changed.notify_all();
    }
    const SerialQueuePtr queue;

private:
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        bool released = false;
    };
    const std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
};

// With the delegate queue stuck, connections pile up unaccepted until a connect is refused. That
// refused dialer is the last in the list and is removed, so if the 17th failed, 16 would remain
// and exactly 16 accepts must follow the release. If all 100 connect, the last one is open and the
// expectation fails.
TEST_P(PacketSocketConformance, AListenerThatCannotAcceptRefusesConnectsOnceItsBacklogIsFull) {
    BlockedQueue blocked(platform);
    listener = platform.makePacketSocket(hostSide, blocked.queue);
    Error error;
    ASSERT_TRUE(listener->listen(path, &error)) << error.description();
    std::vector<PacketSocketPtr> dialers;
    for (int i = 0; i < 100; ++i) {
        dialers.push_back(make(dialSide));
        if (!dialers.back()->connect(path, &error)) break;
    }
    EXPECT_FALSE(dialers.back()->isOpen()) << "100 connects taken with no accept";
    dialers.pop_back();
    std::printf("[ figures ] %zu connections waited for an accept\n", dialers.size());
    blocked.release();
    for (std::size_t i = 0; i < dialers.size(); ++i) ASSERT_TRUE(hostSide->takeAccepted()) << i;
    EXPECT_TRUE(make(dialSide)->connect(path, &error)) << "accepting made room: " << error.description();
}

TEST_P(PacketSocketConformance, AMadeRegionIsZeroedOfItsSizeAndNoneOfZeroBytes) {
    Error error;
    auto region = platform.sharedMemory->makeRegion(8192, &error);
    ASSERT_TRUE(region) << error.description();
    EXPECT_EQ(region->size(), 8192u);
    // The maker's read-only and writable views are one mapping, so what it writes can be read back
    // through bytes() at the same address.
    EXPECT_EQ(region->bytes(), region->writableBytes());
    const std::string zeros(8192, '\0');
    EXPECT_EQ(std::memcmp(region->bytes(), zeros.data(), zeros.size()), 0);
    EXPECT_FALSE(platform.sharedMemory->makeRegion(0, &error));
}

// The socket file itself: the in-process network makes none.
using SocketFileConformance = PacketSocketConformance;

// Looks at the path with lstat(), which does not follow links, so it is the file itself that must
// be a socket with access for its owner only. The second half guards the replacing of stale paths:
// only a leftover socket may be removed, and a regular file makes listen() fail and survives it.
TEST_P(SocketFileConformance, TheListenersFileIs0600AndGoesWithItWhileAFileThatIsNoSocketStays) {
    Error error;
    ASSERT_TRUE(listener->listen(path, &error)) << error.description();
    struct stat status {};
    ASSERT_EQ(lstat(path.c_str(), &status), 0);
    EXPECT_TRUE(S_ISSOCK(status.st_mode));
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    listener->close();
    EXPECT_NE(lstat(path.c_str(), &status), 0) << "its file went with it";

    const std::string plainFile = folder.path() + "/plain";
    ASSERT_EQ(close(creat(plainFile.c_str(), 0600)), 0);
    EXPECT_FALSE(make(hostSide)->listen(plainFile, &error)) << "a file that is no socket stays";
    EXPECT_EQ(lstat(plainFile.c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
}

// Names each test run after its transport instead of a number. GoogleTest accepts only letters,
// digits and underscores here, and the names within one suite must differ.
std::string nameOf(const ::testing::TestParamInfo<TransportFactory>& param) {
    return param.param.name;
}

const TransportFactory kUnix{"UnixPacketSocket", unixTransport};

INSTANTIATE_TEST_SUITE_P(Transports, PacketSocketConformance,
                         ::testing::Values(kUnix, TransportFactory{"InProcessNetwork", inProcessTransport}),
                         nameOf);
// The alias gives these tests a suite name of their own on the same fixture, so they can be run
// for the Unix socket alone; under the shared name they would also run on the in-process network,
// which has no file to look at.
INSTANTIATE_TEST_SUITE_P(Transports, SocketFileConformance, ::testing::Values(kUnix), nameOf);

}  // namespace
}  // namespace ky
