// What only a real network shows of the socket: ports and addresses, the peer's closing, dropped
// references, timeouts, and many threads writing at once.

#include "RURedOvarazEda/Platform/Linux/KYAsioSocket.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <future>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "RURedOvarazEda/Platform/Linux/KYAsioSocketError.h"
#include "RURedOvarazEda/Platform/Linux/KYThreadSerialQueue.h"
#include "Support/Eventually.h"
#include "Support/FakePlatform.h"
#include "Support/LargestAllocation.h"
#include "Support/SocketRecorder.h"
#include "tools/Loopback.h"

namespace ky {
namespace {

using test::SocketRecorder;
using Kind = SocketRecorder::Kind;
using namespace std::chrono_literals;

using tools::connectToLoopback;

// A port of 127.0.0.1 where nothing listens. It stays bound (never listening) while the object lives:
// a port merely closed again could be taken by a listener of another test running meanwhile, which
// would then get this test's connection.
class ClosedPort {
public:
    ClosedPort() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in a = tools::loopbackAddress(0);
        socklen_t length = sizeof a;
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), length), 0);
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length);
        port_ = ntohs(a.sin_port);
    }
    ~ClosedPort() { close(fd_); }
    ClosedPort(const ClosedPort&) = delete;
    ClosedPort& operator=(const ClosedPort&) = delete;
    std::uint16_t port() const { return port_; }

private:
    int fd_;
    std::uint16_t port_ = 0;
};

class AsioSocketTest : public ::testing::Test {
protected:
    AsyncSocketPtr make() { return AsioSocket::make(recorder, queue); }
    AsyncSocketPtr listening() {
        AsyncSocketPtr listener = make();
        Error error;
        EXPECT_TRUE(listener->acceptOnLoopback(0, &error)) << error.description();
        return listener;
    }

    SerialQueuePtr queue = ThreadSerialQueue::make("test.asio.delegate");
    std::shared_ptr<SocketRecorder> recorder = std::make_shared<SocketRecorder>(queue);
    // A second party with a queue and recorder of its own, for the other end of a connection.
    SerialQueuePtr otherQueue = ThreadSerialQueue::make("test.asio.other");
    std::shared_ptr<SocketRecorder> other = std::make_shared<SocketRecorder>(otherQueue);
};

TEST_F(AsioSocketTest, ListeningOnATakenPortFailsAndAUsedSocketRefusesToStartAgain) {
    AsyncSocketPtr listener = listening();
    Error error;
    EXPECT_FALSE(make()->acceptOnLoopback(listener->localPort(), &error));
    EXPECT_FALSE(error.domain.empty());

    error = {};
    EXPECT_FALSE(listener->acceptOnLoopback(0, &error));
    EXPECT_FALSE(error.domain.empty());
    error = {};
    EXPECT_FALSE(listener->connectToHost("127.0.0.1", listener->localPort(), &error));
    EXPECT_FALSE(error.domain.empty());
}

// The kernel's own table of listening sockets, "address:port" in hex as /proc/net/tcp shows them.
std::vector<std::string> listeningOn(std::uint16_t port) {
    std::ifstream table("/proc/net/tcp");
    std::vector<std::string> found;
    char portText[8];
    std::snprintf(portText, sizeof portText, ":%04X", port);
    std::string line;
    std::getline(table, line);  // the column names
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (state == "0A" && local.ends_with(portText)) found.push_back(local);
    }
    return found;
}

TEST_F(AsioSocketTest, TheListenerIsBoundToTheLoopbackAddressOnly) {
    AsyncSocketPtr listener = listening();
    EXPECT_EQ(listener->localHost(), "127.0.0.1");
    char loopback[16];
    std::snprintf(loopback, sizeof loopback, "0100007F:%04X", listener->localPort());
    EXPECT_EQ(listeningOn(listener->localPort()), (std::vector<std::string>{loopback}));
}

TEST_F(AsioSocketTest, DisconnectFreesThePortAtOnce) {
    AsyncSocketPtr listener = listening();
    std::uint16_t port = listener->localPort();
    listener->disconnect();
    EXPECT_EQ(listener->localPort(), 0);
    Error error;
    EXPECT_TRUE(make()->acceptOnLoopback(port, &error)) << error.description();
    EXPECT_TRUE(recorder->waitFor(Kind::Disconnect));
}

TEST_F(AsioSocketTest, ConnectingToAClosedPortEndsInADisconnectWithAnError) {
    ClosedPort closed;
    AsyncSocketPtr s = make();
    Error error;
    ASSERT_TRUE(s->connectToHost("127.0.0.1", closed.port(), &error));
    ASSERT_TRUE(recorder->waitFor(Kind::Disconnect));
    auto gone = recorder->events(Kind::Disconnect);
    ASSERT_TRUE(gone[0].error.has_value());
    EXPECT_FALSE(gone[0].error->description().empty());
    EXPECT_TRUE(recorder->events(Kind::Connect).empty());
}

TEST_F(AsioSocketTest, AHostNameIsResolvedAndTheCallbackNamesThePeer) {
    AsyncSocketPtr listener = listening();
    AsyncSocketPtr client = AsioSocket::make(other, otherQueue);
    ASSERT_TRUE(client->connectToHost("localhost", listener->localPort(), nullptr));
    ASSERT_TRUE(other->waitFor(Kind::Connect));
    auto connected = other->events(Kind::Connect);
    EXPECT_EQ(connected[0].host, "127.0.0.1");
    EXPECT_EQ(connected[0].port, listener->localPort());
    EXPECT_EQ(client->localHost(), "127.0.0.1");
    EXPECT_NE(client->localPort(), 0);
    EXPECT_TRUE(recorder->waitFor(Kind::Accept));
}

TEST_F(AsioSocketTest, DroppingTheLastReferenceClosesTheConnection) {
    recorder->keepAccepted = false;  // nobody holds what the listener accepts
    AsyncSocketPtr listener = listening();
    AsyncSocketPtr client = AsioSocket::make(other, otherQueue);
    ASSERT_TRUE(client->connectToHost("127.0.0.1", listener->localPort(), nullptr));
    // The client queues no read: its socket still notices that the far end closed.
    ASSERT_TRUE(other->waitFor(Kind::Disconnect));
    EXPECT_TRUE(other->events(Kind::Disconnect)[0].error.has_value());

    recorder->keepAccepted = true;
    AsyncSocketPtr second = AsioSocket::make(other, otherQueue);
    ASSERT_TRUE(second->connectToHost("127.0.0.1", listener->localPort(), nullptr));
    ASSERT_TRUE(recorder->waitFor(Kind::Accept, 2));
    second.reset();
    ASSERT_TRUE(recorder->waitFor(Kind::Disconnect));
    auto gone = recorder->events(Kind::Disconnect);
    EXPECT_EQ(gone[0].socket, recorder->events(Kind::Accept)[1].accepted.get());
    EXPECT_TRUE(gone[0].error.has_value());
    other->settle();
    EXPECT_EQ(other->events(Kind::Disconnect).size(), 1u) << "a dropped socket still called back";
}

// As the broadcaster ends its connection: disconnect, then let go of the socket at once. The callback is
// queued behind a closure that holds the delegate queue, so it runs only once the socket has no owner.
TEST_F(AsioSocketTest, ADisconnectIsReportedAlsoWhenTheSocketIsDroppedRightAfter) {
    AsyncSocketPtr listener = listening();
    AsyncSocketPtr client = AsioSocket::make(other, otherQueue);
    ASSERT_TRUE(client->connectToHost("127.0.0.1", listener->localPort(), nullptr));
    ASSERT_TRUE(other->waitFor(Kind::Connect));
    std::promise<void> release;
    otherQueue->async([held = release.get_future().share()] { held.wait_for(test::kPatience); });
    const AsyncSocket* dropped = client.get();
    client->disconnect();
    client.reset();
    release.set_value();
    ASSERT_TRUE(other->waitFor(Kind::Disconnect));
    auto gone = other->events(Kind::Disconnect);
    EXPECT_EQ(gone[0].socket, dropped);
    EXPECT_FALSE(gone[0].error.has_value());
}

TEST_F(AsioSocketTest, BytesThatArrivedBeforeThePeerClosedCanStillBeRead) {
    AsyncSocketPtr listener = listening();
    int far = connectToLoopback(listener->localPort());
    ASSERT_TRUE(recorder->waitFor(Kind::Accept));
    AsyncSocketPtr accepted = recorder->events(Kind::Accept)[0].accepted;
    ASSERT_EQ(send(far, "abc\r\nxy", 7, MSG_NOSIGNAL), 7);
    close(far);
    std::this_thread::sleep_for(100ms);
    accepted->readDataToData(CRLFData(), -1, 1);
    ASSERT_TRUE(recorder->waitFor(Kind::Read));
    EXPECT_TRUE(recorder->events(Kind::Disconnect).empty());  // "xy" is still to be read
    accepted->readDataToLength(2, -1, 2);
    ASSERT_TRUE(recorder->waitFor(Kind::Disconnect));
    auto reads = recorder->events(Kind::Read);
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_EQ(reads[0].data.view(), "abc\r\n");
    EXPECT_EQ(reads[1].data.view(), "xy");
    EXPECT_TRUE(recorder->events(Kind::Disconnect)[0].error.has_value());
}

TEST_F(AsioSocketTest, BytesThatCannotBeHadInMemoryAreDroppedWithOneLineAndTheSocketGoesOn) {
    ScopedPlatform platform;
    auto log = std::make_shared<test::RecordingLog>();
    platform->logSink = log;
    AsyncSocketPtr listener = listening();
    int far = connectToLoopback(listener->localPort());
    ASSERT_TRUE(recorder->waitFor(Kind::Accept));
    AsyncSocketPtr accepted = recorder->events(Kind::Accept)[0].accepted;
    const std::string dropped(2000, 'd');
    {
        test::LargestAllocation bound(1000);
        accepted->readDataToLength(dropped.size(), -1, 1);
        accepted->readDataToLength(10, -1, 2);
        const std::string bytes = dropped + "0123456789";
        ASSERT_EQ(send(far, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
        ASSERT_TRUE(recorder->waitFor(Kind::Read, 2));
    }
    accepted->readDataToData(CRLFData(), -1, 3);
    ASSERT_EQ(send(far, "more\r\n", 6, MSG_NOSIGNAL), 6);
    ASSERT_TRUE(recorder->waitFor(Kind::Read, 3));
    auto reads = recorder->events(Kind::Read);
    ASSERT_EQ(reads.size(), 3u);
    EXPECT_EQ(reads[0].tag, 1);
    EXPECT_TRUE(reads[0].data.empty()) << "the read completes with no bytes";
    EXPECT_EQ(reads[1].tag, 2);
    EXPECT_EQ(reads[1].data.view(), "0123456789") << "the next read starts right after the dropped bytes";
    EXPECT_EQ(reads[2].data.view(), "more\r\n");
    EXPECT_TRUE(accepted->isConnected());
    EXPECT_TRUE(recorder->events(Kind::Disconnect).empty());
    EXPECT_EQ(log->count("No memory for a read of 2000 bytes, dropped"), 1u);
    EXPECT_EQ(log->lines().size(), 1u);
    close(far);
}

TEST_F(AsioSocketTest, AnOperationPastItsTimeoutClosesWithAnErrorAndNoTimeoutWaits) {
    AsyncSocketPtr listener = listening();
    int patientFar = connectToLoopback(listener->localPort());
    int readFar = connectToLoopback(listener->localPort());
    int writeFar = connectToLoopback(listener->localPort());
    ASSERT_TRUE(recorder->waitFor(Kind::Accept, 3));
    auto accepts = recorder->events(Kind::Accept);
    accepts[0].accepted->readDataToData(CRLFData(), -1, 1);
    accepts[1].accepted->readDataToData(CRLFData(), 0.2, 2);
    // Far more than the kernel buffers hold, to a peer that never reads.
    std::uint8_t* bytes = nullptr;
    Data huge = Data::allocate(64 << 20, &bytes);
    std::memset(bytes, 'x', huge.size());
    accepts[2].accepted->writeData(huge, 0.2, 3);
    ASSERT_TRUE(recorder->waitFor(Kind::Disconnect, 2));
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(send(patientFar, "late\r\n", 6, MSG_NOSIGNAL), 6);
    ASSERT_TRUE(recorder->waitFor(Kind::Read));
    auto gone = recorder->events(Kind::Disconnect);
    ASSERT_EQ(gone.size(), 2u);
    for (const auto& e : gone) {
        EXPECT_NE(e.socket, accepts[0].accepted.get());
        EXPECT_TRUE(e.error.has_value());
    }
    EXPECT_EQ(recorder->events(Kind::Read)[0].data.view(), "late\r\n");
    EXPECT_TRUE(recorder->events(Kind::Write).empty());
    for (int fd : {patientFar, readFar, writeFar}) close(fd);
}

// The reads in turn share one timer wait, which is left as it is while it is due no later than the
// current read's deadline. A read whose timeout ends after that wait must not be cut off when it fires,
// and one whose timeout ends before it must still be cut off at its own.
TEST_F(AsioSocketTest, AReadIsCutOffAtItsOwnTimeoutAfterManyQuickReadsWithOtherTimeouts) {
    AsyncSocketPtr listener = listening();
    int far = connectToLoopback(listener->localPort());
    ASSERT_TRUE(recorder->waitFor(Kind::Accept));
    AsyncSocketPtr accepted = recorder->events(Kind::Accept)[0].accepted;
    constexpr int kQuick = 200;
    std::string lines;
    for (int i = 0; i < kQuick; ++i) {
        accepted->readDataToData(CRLFData(), i % 2 ? 600.0 : 1.0, i);  // as a header's and a payload's
        lines += std::to_string(i) + "\r\n";
    }
    ASSERT_EQ(send(far, lines.data(), lines.size(), MSG_NOSIGNAL), static_cast<ssize_t>(lines.size()));
    ASSERT_TRUE(recorder->waitFor(Kind::Read, kQuick));
    // Its bytes come after the first quick read's deadline has passed.
    accepted->readDataToData(CRLFData(), 600.0, kQuick);
    std::this_thread::sleep_for(1500ms);
    ASSERT_EQ(send(far, "late\r\n", 6, MSG_NOSIGNAL), 6);
    ASSERT_TRUE(recorder->waitFor(Kind::Read, kQuick + 1));
    EXPECT_TRUE(recorder->events(Kind::Disconnect).empty()) << "a read was cut off before its timeout";
    accepted->readDataToData(CRLFData(), 0.2, kQuick + 1);  // ends long before the wait outstanding
    ASSERT_TRUE(recorder->waitFor(Kind::Disconnect));
    auto gone = recorder->events(Kind::Disconnect);
    ASSERT_EQ(gone.size(), 1u);
    ASSERT_TRUE(gone[0].error.has_value());
    EXPECT_EQ(gone[0].error->code, static_cast<std::int64_t>(AsioSocketErrorCode::ReadTimeout));
    auto reads = recorder->events(Kind::Read);
    ASSERT_EQ(reads.size(), static_cast<std::size_t>(kQuick + 1));
    for (int i = 0; i < kQuick; ++i) {
        EXPECT_EQ(reads[i].tag, i);
        EXPECT_EQ(reads[i].data.view(), std::to_string(i) + "\r\n");
    }
    EXPECT_EQ(reads[kQuick].data.view(), "late\r\n");
    close(far);
}

// A payload received in place asks the system to wake the socket only once all the rest has arrived:
// it must still complete from pieces sent apart, the short read after it must complete from its few
// bytes, and a peer that ends partway must still be heard.
TEST_F(AsioSocketTest, AnInPlacePayloadCompletesFromPiecesAndTheReadsAfterItFromFewBytes) {
    AsyncSocketPtr listener = listening();
    int far = connectToLoopback(listener->localPort());
    ASSERT_TRUE(recorder->waitFor(Kind::Accept));
    AsyncSocketPtr accepted = recorder->events(Kind::Accept)[0].accepted;
    constexpr std::size_t kLength = 300'000;
    constexpr std::size_t kPiece = kLength / 6;
    std::string payload(kLength, '\0');
    for (std::size_t i = 0; i < kLength; ++i) payload[i] = static_cast<char>(i * 7);
    accepted->readDataToLength(kLength, -1, 1);
    accepted->readDataToData(CRLFData(), -1, 2);
    for (std::size_t at = 0; at < kLength; at += kPiece) {
        ASSERT_EQ(send(far, payload.data() + at, kPiece, MSG_NOSIGNAL), static_cast<ssize_t>(kPiece));
        std::this_thread::sleep_for(20ms);  // so that the socket waits between pieces
    }
    ASSERT_TRUE(recorder->waitFor(Kind::Read));
    ASSERT_EQ(send(far, "x\r\n", 3, MSG_NOSIGNAL), 3);
    ASSERT_TRUE(recorder->waitFor(Kind::Read, 2));
    auto reads = recorder->events(Kind::Read);
    EXPECT_EQ(reads[0].tag, 1);
    EXPECT_TRUE(reads[0].data.view() == payload) << "the payload differs";
    EXPECT_EQ(reads[1].data.view(), "x\r\n");
    accepted->readDataToLength(kLength, -1, 3);
    ASSERT_EQ(send(far, payload.data(), kPiece, MSG_NOSIGNAL), static_cast<ssize_t>(kPiece));
    close(far);
    ASSERT_TRUE(recorder->waitFor(Kind::Disconnect));
    auto gone = recorder->events(Kind::Disconnect);
    ASSERT_TRUE(gone[0].error.has_value());
    EXPECT_EQ(gone[0].error->code, static_cast<std::int64_t>(AsioSocketErrorCode::Closed));
    EXPECT_EQ(recorder->events(Kind::Read).size(), 2u);
}

// A write is sent from the writing thread when nothing is ahead of it; what the system does not take at
// once must still go out whole before the writes after it, and be counted only when it is all out.
TEST_F(AsioSocketTest, AWriteTheSystemTakesInPartsGoesOutWholeAheadOfLaterOnesAndCountsOnlyOnceOut) {
    AsyncSocketPtr listener = listening();
    int far = connectToLoopback(listener->localPort());
    ASSERT_TRUE(recorder->waitFor(Kind::Accept));
    AsyncSocketPtr s = recorder->events(Kind::Accept)[0].accepted;
    s->countWritesOnly();
    auto filled = [](std::size_t size, char c) {
        std::uint8_t* bytes = nullptr;
        Data data = Data::allocate(size, &bytes);
        std::memset(bytes, c, size);
        return data;
    };
    // Far more than the kernel buffers hold.
    const Data big = filled(16 << 20, 'x');
    s->writeData(Data::copy("head\r\n"), big, -1, 1);
    s->writeData(Data::copy("tail"), -1, 2);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(s->writesCompleted(), 0u) << "counted before the far end took it all";
    std::string got;
    const std::size_t expected = 6 + big.size() + 4;
    const auto deadline = std::chrono::steady_clock::now() + test::kPatience;
    std::vector<char> chunk(1 << 16);
    while (got.size() < expected && std::chrono::steady_clock::now() < deadline) {
        pollfd p{far, POLLIN, 0};
        if (poll(&p, 1, 100) != 1) continue;
        ssize_t n = recv(far, chunk.data(), chunk.size(), 0);
        if (n <= 0) break;
        got.append(chunk.data(), static_cast<std::size_t>(n));
    }
    ASSERT_EQ(got.size(), expected);
    EXPECT_EQ(got.substr(0, 6), "head\r\n");
    EXPECT_EQ(got.find_first_not_of('x', 6), 6 + big.size());
    EXPECT_EQ(got.substr(6 + big.size()), "tail");
    EXPECT_TRUE(test::eventually([&] { return s->writesCompleted() == 2; }));

    // One under way when the socket closes never counts.
    s->writeData(filled(64 << 20, 'y'), -1, 3);
    std::this_thread::sleep_for(50ms);
    s->disconnect();
    ASSERT_TRUE(recorder->waitFor(Kind::Disconnect));
    EXPECT_EQ(s->writesCompleted(), 2u);
    EXPECT_TRUE(recorder->events(Kind::Write).empty());
    close(far);
}

TEST_F(AsioSocketTest, ADisconnectFromInsideACallbackIsReportedAfterItReturns) {
    std::atomic<bool> insideRead{false}, nested{false};
    recorder->during = [&](const SocketRecorder::Event& e) {
        if (e.kind == Kind::Accept) e.accepted->readData(-1, 0);
        if (e.kind == Kind::Read) {
            insideRead = true;
            e.socket->disconnect();
            insideRead = false;
        }
        if (e.kind == Kind::Disconnect) nested = insideRead.load();
    };
    AsyncSocketPtr listener = listening();
    int far = connectToLoopback(listener->localPort());
    ASSERT_EQ(send(far, "x", 1, MSG_NOSIGNAL), 1);
    ASSERT_TRUE(recorder->waitFor(Kind::Disconnect));
    EXPECT_FALSE(nested) << "the disconnect callback ran inside the read callback";
    close(far);
}

// ---- Framing ----

// Makes a message of every two lines ("A\r\n" then "B\r\n" gives "AB"), queuing the next line read
// itself; "bye\r\n" disconnects. Records how often and where it ran.
class PairFraming : public AsyncSocketFraming {
public:
    explicit PairFraming(SerialQueuePtr delegateQueue) : delegateQueue_(std::move(delegateQueue)) {}
    std::optional<Value> didReadData(AsyncSocket& sock, const Data& data, std::int64_t tag) override {
        ++calls;
        if (delegateQueue_->isCurrent()) ++onDelegateQueue;
        lastTag = tag;
        std::string line(data.view().substr(0, data.size() - 2));
        if (line == "bye") {
            sock.disconnect();
            return std::nullopt;
        }
        sock.readDataToData(CRLFData(), -1, tag + 1);
        if (first_.empty() && pairs) {
            first_ = line;
            return std::nullopt;
        }
        std::string whole = first_ + line;
        first_.clear();
        return Value(whole);
    }
    std::atomic<int> calls{0}, onDelegateQueue{0};
    std::atomic<std::int64_t> lastTag{0};
    bool pairs = true;  // false: every line is a message

private:
    SerialQueuePtr delegateQueue_;
    std::string first_;  // the socket's thread's alone
};

TEST_F(AsioSocketTest, AFramingReadsOnTheSocketsThreadAndTheDelegateHearsEachMessageOnce) {
    AsyncSocketPtr listener = listening();
    int far = connectToLoopback(listener->localPort());
    ASSERT_TRUE(recorder->waitFor(Kind::Accept));
    AsyncSocketPtr accepted = recorder->events(Kind::Accept)[0].accepted;
    accepted->readDataToData(CRLFData(), -1, 1);  // queued before: completes as before
    auto framing = std::make_shared<PairFraming>(queue);
    ASSERT_TRUE(accepted->setFraming(framing));
    accepted->readDataToData(CRLFData(), -1, 10);
    const std::string stream = "pre\r\nA\r\nB\r\nC\r\nD\r\n";
    ASSERT_EQ(send(far, stream.data(), stream.size(), MSG_NOSIGNAL), static_cast<ssize_t>(stream.size()));
    ASSERT_TRUE(recorder->waitFor(Kind::Message, 2));
    recorder->settle();
    auto reads = recorder->events(Kind::Read);
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].data.view(), "pre\r\n");
    auto messages = recorder->events(Kind::Message);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].message.stringValue(), "AB");
    EXPECT_EQ(messages[1].message.stringValue(), "CD");
    for (const auto& m : messages) {
        EXPECT_TRUE(m.onQueue);
        EXPECT_EQ(m.socket, accepted.get());
    }
    EXPECT_EQ(framing->calls, 4);
    EXPECT_EQ(framing->lastTag, 13) << "the reads the framing queued kept their tags and order";
    EXPECT_EQ(framing->onDelegateQueue, 0) << "the framing ran on the delegate queue";
    close(far);
}

// A framed message reaches an idle delegate queue at once, on the socket's thread as one of the queue's
// closures, and a busy one in turn, on the queue's thread after the closures ahead of it. Either way the
// next read is served only once the delegate has taken the message.
class FramedDeliveryTest : public AsioSocketTest, public ::testing::WithParamInterface<bool> {};

TEST_P(FramedDeliveryTest, AFramedMessageGoesToAnIdleQueueAtOnceToABusyOneInTurnAndHoldsReadingMeanwhile) {
    const bool busy = GetParam();
    std::thread::id queueThread;
    queue->async([&] { queueThread = std::this_thread::get_id(); });
    recorder->settle();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> entered{0};
    std::atomic<bool> blockerDone{false}, blockerReleased{false}, afterBlocker{false};
    recorder->during = [&](const SocketRecorder::Event& e) {
        if (e.kind != Kind::Message || entered++ != 0) return;
        afterBlocker = blockerDone.load();
        released.wait_for(5s);
    };
    AsyncSocketPtr listener = listening();
    int far = connectToLoopback(listener->localPort());
    ASSERT_TRUE(recorder->waitFor(Kind::Accept));
    AsyncSocketPtr accepted = recorder->events(Kind::Accept)[0].accepted;
    auto framing = std::make_shared<PairFraming>(queue);
    framing->pairs = false;
    ASSERT_TRUE(accepted->setFraming(framing));
    // The accept's closure may still be ending on the queue's thread: idle means none under way.
    if (!busy) {
        ASSERT_TRUE(test::eventually([&] { return queue->runIfIdle([] {}); }));
    } else {
        std::atomic<bool> started{false};
        queue->async([&] {
            started = true;
            test::eventually([&] { return blockerReleased.load(); }, 5s);
            blockerDone = true;
        });
        ASSERT_TRUE(test::eventually([&] { return started.load(); }));
    }
    accepted->readDataToData(CRLFData(), -1, 1);
    ASSERT_EQ(send(far, "1\r\n2\r\n3\r\n", 9, MSG_NOSIGNAL), 9);
    if (busy) {
        ASSERT_TRUE(test::eventually([&] { return framing->calls.load() == 1; }));
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(entered.load(), 0) << "the message went ahead of the queue's closure";
        EXPECT_EQ(framing->calls, 1) << "the next read was served while the message waited";
        blockerReleased = true;
    }
    ASSERT_TRUE(test::eventually([&] { return entered.load() == 1; }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(framing->calls, 1) << "the next read was served while the delegate still had the message";
    release.set_value();
    ASSERT_TRUE(recorder->waitFor(Kind::Message, 3));
    auto messages = recorder->events(Kind::Message);
    ASSERT_EQ(messages.size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(messages[i].message.stringValue(), std::to_string(i + 1));
    EXPECT_TRUE(messages[0].onQueue);
    EXPECT_EQ(afterBlocker.load(), busy);
    if (busy)
        EXPECT_EQ(messages[0].thread, queueThread);
    else
        EXPECT_NE(messages[0].thread, queueThread) << "an idle queue's message waited for its thread";
    close(far);
}

INSTANTIATE_TEST_SUITE_P(IdleAndBusyQueue, FramedDeliveryTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& row) {
                             return row.param ? "busy" : "idle";
                         });

// A delegate queue that is never idle, and whose async can be held at its entry: the socket's thread
// then stands still in the middle of handing a message over.
class GatedQueue final : public SerialQueue {
public:
    void async(std::function<void()> work) override {
        if (armed_.exchange(false)) {
            entered_ = true;
            test::eventually([&] { return opened_.load(); }, 5s);
        }
        inner_->async(std::move(work));
    }
    void asyncAfter(double seconds, std::function<void()> work) override {
        inner_->asyncAfter(seconds, std::move(work));
    }
    void sync(const std::function<void()>& work) override { inner_->sync(work); }
    bool runIfIdle(const std::function<void()>&) override { return false; }
    bool isCurrent() const override { return inner_->isCurrent(); }
    const std::string& label() const override { return inner_->label(); }

    /// Holds the next async at its entry until open().
    void arm() { armed_ = true; }
    bool entered() const { return entered_; }
    void open() { opened_ = true; }

private:
    SerialQueuePtr inner_ = ThreadSerialQueue::make("test.asio.gated");
    std::atomic<bool> armed_{false}, entered_{false}, opened_{false};
};

// Whoever sees a connection no longer connected finds the messages read before its end queued already:
// a host that waits for the end and then closes everything from its queue hears them all.
TEST_F(AsioSocketTest, AMessageReadWithThePeersEndIsQueuedBeforeTheSocketReadsAsDisconnected) {
    auto gated = std::make_shared<GatedQueue>();
    queue = gated;
    recorder = std::make_shared<SocketRecorder>(gated);
    AsyncSocketPtr listener = listening();
    int far = connectToLoopback(listener->localPort());
    ASSERT_TRUE(recorder->waitFor(Kind::Accept));
    AsyncSocketPtr accepted = recorder->events(Kind::Accept)[0].accepted;
    // The line and the peer's end are both there when the read is queued, so one pump takes them.
    ASSERT_EQ(send(far, "1\r\n", 3, MSG_NOSIGNAL), 3);
    close(far);
    std::this_thread::sleep_for(50ms);
    auto framing = std::make_shared<PairFraming>(gated);
    framing->pairs = false;
    ASSERT_TRUE(accepted->setFraming(framing));
    gated->arm();
    accepted->readDataToData(CRLFData(), -1, 1);
    ASSERT_TRUE(test::eventually([&] { return gated->entered(); }));
    EXPECT_TRUE(accepted->isConnected()) << "disconnected while its last message was not queued yet";
    gated->open();
    ASSERT_TRUE(recorder->waitFor(Kind::Disconnect));
    const auto events = recorder->events();
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events[1].kind, Kind::Message);
    EXPECT_EQ(events[2].kind, Kind::Disconnect);
}

// A line with a length, then that many bytes: the message is the payload's size.
class LengthFraming : public AsyncSocketFraming {
public:
    std::optional<Value> didReadData(AsyncSocket& sock, const Data& data, std::int64_t tag) override {
        if (tag == kLine) {
            sock.readDataToLength(std::stoul(std::string(data.view())), -1, kPayload);
            return std::nullopt;
        }
        sock.readDataToData(CRLFData(), -1, kLine);
        return Value(data.size());
    }
    static constexpr std::int64_t kLine = 1, kPayload = 2;
};

// The peer's last message and its end arrive together, a payload received in place filling its block
// exactly: the delegate hears the message, then the disconnect.
TEST_F(AsioSocketTest, AFramedMessageThePeerEndsRightAfterComesBeforeTheDisconnect) {
    AsyncSocketPtr listener = listening();
    const std::string payload(256 * 1024, 'p');
    const std::string stream = std::to_string(payload.size()) + "\r\n" + payload;
    for (std::size_t round = 0; round < 10; ++round) {
        int far = connectToLoopback(listener->localPort());
        ASSERT_TRUE(recorder->waitFor(Kind::Accept, round + 1));
        AsyncSocketPtr accepted = recorder->events(Kind::Accept)[round].accepted;
        ASSERT_TRUE(accepted->setFraming(std::make_shared<LengthFraming>()));
        accepted->readDataToData(CRLFData(), -1, LengthFraming::kLine);
        ASSERT_EQ(send(far, stream.data(), stream.size(), MSG_NOSIGNAL), static_cast<ssize_t>(stream.size()));
        close(far);
        ASSERT_TRUE(recorder->waitFor(Kind::Disconnect, round + 1));
        recorder->settle();
        std::vector<Kind> order;
        for (const auto& e : recorder->events())
            if (e.socket == accepted.get() && (e.kind == Kind::Message || e.kind == Kind::Disconnect))
                order.push_back(e.kind);
        EXPECT_EQ(order, (std::vector<Kind>{Kind::Message, Kind::Disconnect})) << "round " << round;
    }
}

TEST_F(AsioSocketTest, AFramingThatDisconnectsEndsTheConnectionWithoutAnError) {
    AsyncSocketPtr listener = listening();
    int far = connectToLoopback(listener->localPort());
    ASSERT_TRUE(recorder->waitFor(Kind::Accept));
    AsyncSocketPtr accepted = recorder->events(Kind::Accept)[0].accepted;
    ASSERT_TRUE(accepted->setFraming(std::make_shared<PairFraming>(queue)));
    accepted->readDataToData(CRLFData(), -1, 1);
    ASSERT_EQ(send(far, "A\r\nbye\r\nB\r\n", 12, MSG_NOSIGNAL), 12);
    ASSERT_TRUE(recorder->waitFor(Kind::Disconnect));
    recorder->settle();
    EXPECT_FALSE(recorder->events(Kind::Disconnect)[0].error.has_value());
    EXPECT_TRUE(recorder->events(Kind::Message).empty());
    EXPECT_TRUE(recorder->events(Kind::Read).empty());
    EXPECT_FALSE(accepted->isConnected());
    close(far);
}

// ---- Many threads writing one socket ----

constexpr int kWriters = 8;
constexpr int kMessagesEach = 1000;

std::uint64_t patternWord(int thread, int index, std::size_t word) {
    std::uint64_t x = (std::uint64_t(thread) << 56) ^ (std::uint64_t(index) << 32) ^ word;
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    return x ^ (x >> 29);
}

// Payload bytes as a function of (thread, message), so the reader can check them without a copy.
void fillPattern(std::uint8_t* bytes, std::size_t size, int thread, int index) {
    for (std::size_t at = 0; at < size; at += 8) {
        std::uint64_t word = patternWord(thread, index, at / 8);
        std::memcpy(bytes + at, &word, std::min<std::size_t>(8, size - at));
    }
}

bool matchesPattern(const Data& payload, int thread, int index) {
    for (std::size_t at = 0; at < payload.size(); at += 8) {
        std::uint64_t word = patternWord(thread, index, at / 8);
        if (std::memcmp(payload.bytes() + at, &word, std::min<std::size_t>(8, payload.size() - at)) != 0)
            return false;
    }
    return true;
}

// Mostly small messages, some of tens of kilobytes, a few of up to 2 MB; the first is 2 MB, the second 1
// byte.
std::size_t messageSize(std::mt19937& random, int thread, int index) {
    if (thread == 0 && index == 0) return 2 << 20;
    if (thread == 0 && index == 1) return 1;
    int kind = static_cast<int>(random() % 1000);
    if (kind < 5) return 64 * 1024 + random() % ((2 << 20) - 64 * 1024 + 1);
    if (kind < 100) return 1024 + random() % (63 * 1024);
    return 1 + random() % 1024;
}

// Reads header lines "thread index size" and their payloads as the host reads frames, checking each.
class FrameChecker : public AsyncSocketDelegate {
public:
    void socketDidAcceptNewSocket(AsyncSocket&, const AsyncSocketPtr& newSocket) override {
        connection = newSocket;
        newSocket->readDataToData(CRLFData(), -1, 0);
    }
    void socketDidReadData(AsyncSocket& sock, const Data& data, std::int64_t tag) override {
        if (tag == 0) {
            if (std::sscanf(std::string(data.view()).c_str(), "%d %d %zu", &thread, &index, &size) != 3 ||
                thread < 0 || thread >= kWriters || size == 0)
                return fail("bad header " + std::string(data.view()));
            sock.readDataToLength(size, -1, 1);
            return;
        }
        if (data.size() != size) return fail("payload of the wrong length");
        if (index != next[thread]) return fail("out of order in thread " + std::to_string(thread));
        if (!matchesPattern(data, thread, index)) return fail("payload bytes differ");
        ++next[thread];
        ++received;
        sock.readDataToData(CRLFData(), -1, 0);
    }
    void fail(const std::string& why) {
        std::lock_guard lock(mutex_);
        if (problem_.empty()) problem_ = why;
    }
    std::string problem() const {
        std::lock_guard lock(mutex_);
        return problem_;
    }

    AsyncSocketPtr connection;
    std::atomic<int> received{0};

private:
    mutable std::mutex mutex_;
    std::string problem_;
    int thread = 0, index = 0;
    std::size_t size = 0;
    int next[kWriters] = {};
};

class WriteOrder : public AsyncSocketDelegate {
public:
    void socketDidWriteData(AsyncSocket&, std::int64_t tag) override {
        int thread = static_cast<int>(tag / kMessagesEach), index = static_cast<int>(tag % kMessagesEach);
        if (index != next[thread]) outOfOrder = true;
        next[thread] = index + 1;
        ++written;
    }
    std::atomic<int> written{0};
    std::atomic<bool> outOfOrder{false};

private:
    int next[kWriters] = {};
};

TEST(AsioSocketManyWritersTest, EightThreadsWritingOneSocketArriveWholeAndInEachThreadsOrder) {
    auto readerQueue = ThreadSerialQueue::make("test.asio.reader");
    auto writerQueue = ThreadSerialQueue::make("test.asio.writer");
    auto checker = std::make_shared<FrameChecker>();
    auto order = std::make_shared<WriteOrder>();
    AsyncSocketPtr listener = AsioSocket::make(checker, readerQueue);
    ASSERT_TRUE(listener->acceptOnLoopback(0, nullptr));
    AsyncSocketPtr client = AsioSocket::make(order, writerQueue);
    ASSERT_TRUE(client->connectToHost("127.0.0.1", listener->localPort(), nullptr));  // writes wait for it

    std::vector<std::thread> writers;
    for (int t = 0; t < kWriters; ++t)
        writers.emplace_back([&, t] {
            std::mt19937 random(static_cast<unsigned>(t + 1));
            for (int i = 0; i < kMessagesEach; ++i) {
                std::size_t size = messageSize(random, t, i);
                std::uint8_t* bytes = nullptr;
                Data payload = Data::allocate(size, &bytes);
                fillPattern(bytes, size, t, i);
                std::string head =
                    std::to_string(t) + " " + std::to_string(i) + " " + std::to_string(size) + "\r\n";
                client->writeData(Data::copy(head), payload, -1, t * kMessagesEach + i);
            }
        });
    for (auto& w : writers) w.join();
    // Tens of megabytes, checked byte by byte: how long that takes depends on the machine, so the wait
    // lasts as long as messages keep arriving.
    EXPECT_TRUE(test::eventuallyWhileMoving(
        [&] { return checker->received == kWriters * kMessagesEach || !checker->problem().empty(); },
        [&] { return checker->received.load(); }));
    EXPECT_EQ(checker->problem(), "");
    EXPECT_EQ(checker->received, kWriters * kMessagesEach);
    EXPECT_TRUE(test::eventually([&] { return order->written == kWriters * kMessagesEach; }));
    EXPECT_FALSE(order->outOfOrder);
    readerQueue->sync([&] { checker->connection.reset(); });
}

}  // namespace
}  // namespace ky
