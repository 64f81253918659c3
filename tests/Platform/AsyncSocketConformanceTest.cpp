// The socket's contract, as far as the scripted fake can honour it, run against the fake and the real
// asio socket alike. A harness plays the far end of each connection: for the real socket a plain
// blocking TCP socket on 127.0.0.1 (in a process of another user where a test needs one), for the fake
// the test's own script, which names the far end's owner too. Rows only a real network can show (ports,
// addresses, the peer's closing, timeouts, concurrency) are in AsioSocketTest.

#include <gtest/gtest.h>
#include <unistd.h>

#include "RURedOvarazEda/Platform/Linux/KYAsioSocket.h"
#include "RURedOvarazEda/Platform/Linux/KYThreadSerialQueue.h"
#include "Support/Eventually.h"
#include "Support/LoopbackFarEnd.h"
#include "Support/ScriptedSocket.h"
#include "Support/SocketRecorder.h"
#include "Support/UserFarEnd.h"
#include "tools/Loopback.h"

namespace ky {
namespace {

using test::SocketRecorder;
using Kind = SocketRecorder::Kind;
using namespace std::chrono_literals;

class SocketHarness {
public:
    virtual ~SocketHarness() = default;
    virtual AsyncSocketPtr make(std::weak_ptr<AsyncSocketDelegate> delegate, SerialQueuePtr queue) = 0;
    /// The far end of the connections from now on belongs to user `uid`; false when it cannot (another
    /// user's takes root for the real socket). Another user's only takes connections and tells what
    /// they brought.
    virtual bool farEndOwnedBy(uid_t uid) = 0;
    /// Asks `socket` to connect to the far end.
    virtual bool connect(AsyncSocket& socket) = 0;
    /// The far end takes the connection that `socket` asked for.
    virtual void completeConnect(AsyncSocket& socket) = 0;
    /// The far end dials `listener`.
    virtual void dial(AsyncSocket& listener) = 0;
    /// Bytes from the far end of the latest connection.
    virtual void remoteSend(std::string_view bytes) = 0;
    /// What the far end received since the last call: `count` bytes, or what came within a short wait.
    virtual std::string remoteReceived(std::size_t count) = 0;
    /// Lets reads queued since take bytes that have arrived already (the fake only serves when told).
    virtual void serveArrived() {}
};

class ScriptedHarness final : public SocketHarness {
public:
    AsyncSocketPtr make(std::weak_ptr<AsyncSocketDelegate> delegate, SerialQueuePtr queue) override {
        return std::make_shared<test::ScriptedSocket>(std::move(delegate), std::move(queue));
    }
    bool farEndOwnedBy(uid_t uid) override {
        farEndUid_ = uid;
        return true;
    }
    bool connect(AsyncSocket& socket) override {
        near_ = &dynamic_cast<test::ScriptedSocket&>(socket);
        near_->peerUid = farEndUid_;
        return socket.connectToHost("127.0.0.1", 4321, nullptr);
    }
    void completeConnect(AsyncSocket& socket) override {
        dynamic_cast<test::ScriptedSocket&>(socket).simulateConnected();
    }
    void dial(AsyncSocket& listener) override {
        near_ = dynamic_cast<test::ScriptedSocket&>(listener).simulateAccept().get();
    }
    void remoteSend(std::string_view bytes) override {
        near_->feed(bytes);
        near_->deliver();
    }
    void serveArrived() override { near_->deliver(); }
    // The writes that went out: they go in the order made, so the first writesCompleted() of them.
    std::string remoteReceived(std::size_t) override {
        std::string all;
        for (std::size_t i = 0; i < near_->writesCompleted(); ++i) all += near_->writes[i].bytes;
        std::string fresh = all.substr(taken_);
        taken_ = all.size();
        return fresh;
    }

private:
    test::ScriptedSocket* near_ = nullptr;  // the socket the script plays against; owned by the test
    std::size_t taken_ = 0;
    uid_t farEndUid_ = geteuid();
};

class NetworkHarness final : public SocketHarness {
public:
    AsyncSocketPtr make(std::weak_ptr<AsyncSocketDelegate> delegate, SerialQueuePtr queue) override {
        return AsioSocket::make(std::move(delegate), std::move(queue));
    }
    bool farEndOwnedBy(uid_t uid) override {
        if (uid == geteuid()) return true;
        if (geteuid() != 0) return false;
        otherUser_ = std::make_unique<test::UserFarEnd>(uid);
        return true;
    }
    bool connect(AsyncSocket& socket) override {
        return socket.connectToHost("127.0.0.1", otherUser_ ? otherUser_->port() : far_.port(), nullptr);
    }
    // Takes the connection that `socket` made and no other (see LoopbackFarEnd::accept). The other
    // user's far end, fresh for this test, takes the first: a socket it refuses never tells its port.
    void completeConnect(AsyncSocket& socket) override {
        if (otherUser_) {
            EXPECT_TRUE(otherUser_->accept()) << "the socket's connection never arrived";
            return;
        }
        ASSERT_TRUE(test::eventually([&] { return socket.localPort() != 0; }));
        EXPECT_TRUE(far_.accept(socket.localPort())) << "the socket's connection never arrived";
    }
    void dial(AsyncSocket& listener) override {
        const int fd = tools::connectToLoopback(listener.localPort());
        ASSERT_GE(fd, 0);
        far_.adopt(fd);
    }
    void remoteSend(std::string_view bytes) override { ASSERT_TRUE(far_.send(bytes)); }
    std::string remoteReceived(std::size_t count) override {
        return otherUser_ ? otherUser_->receive(count) : far_.receive(count);
    }

private:
    test::LoopbackFarEnd far_;
    std::unique_ptr<test::UserFarEnd> otherUser_;
};

// Carries a way to build a harness rather than a harness, so each test starts with its own sockets
// and state.
struct HarnessFactory {
    std::string name;
    std::function<std::unique_ptr<SocketHarness>()> make;
};

// GoogleTest finds this by argument-dependent lookup when it prints the parameter; without it the
// struct would show as raw bytes.
void PrintTo(const HarnessFactory& factory, std::ostream* out) {
    *out << factory.name;
}

// The members are built in the order declared: the recorder needs the queue, so it must stay below
// it.
class AsyncSocketConformance : public ::testing::TestWithParam<HarnessFactory> {
protected:
    // Uses EXPECT because the fatal ASSERT macros only work in functions returning void. Waiting
    // for the connect callback means a test starts with that event already recorded.
    AsyncSocketPtr connected() {
        AsyncSocketPtr s = harness->make(recorder, queue);
        EXPECT_TRUE(harness->connect(*s));
        harness->completeConnect(*s);
        EXPECT_TRUE(recorder->waitFor(Kind::Connect));
        return s;
    }
    // Every callback so far ran on the delegate queue, none on the test's thread.
    void expectAllOnTheQueue() {
        // Settling first brings callbacks still on their way into the list that is checked.
        recorder->settle();
        for (const auto& e : recorder->events()) {
            EXPECT_TRUE(e.onQueue);
            EXPECT_NE(e.thread, std::this_thread::get_id());
        }
    }

    std::unique_ptr<SocketHarness> harness = GetParam().make();
    SerialQueuePtr queue = ThreadSerialQueue::make("test.socket.delegate");
    std::shared_ptr<SocketRecorder> recorder = std::make_shared<SocketRecorder>(queue);
};

TEST_P(AsyncSocketConformance, ReadsCompleteInTheOrderQueuedWithTheirTags) {
    AsyncSocketPtr s = connected();
    s->readDataToData(CRLFData(), -1, 1);
    s->readDataToLength(4, -1, 2);
    s->readData(-1, 3);
    // One send serves all three reads: the header line takes 16 bytes up to and including its
    // CRLF, the next read takes exactly 4, and the last is left with "rest".
    harness->remoteSend("{\"dataSize\":4}\r\nbodyrest");
    ASSERT_TRUE(recorder->waitFor(Kind::Read, 3));
    auto reads = recorder->events(Kind::Read);
    EXPECT_EQ(reads[0].data.view(), "{\"dataSize\":4}\r\n");
    EXPECT_EQ(reads[0].tag, 1);
    EXPECT_EQ(reads[1].data.view(), "body");
    EXPECT_EQ(reads[1].tag, 2);
    EXPECT_FALSE(reads[2].data.empty());  // what is there, at least one byte
    // TCP may split the arrival, so the last read may rightly get only "r" or "re"; any non-empty
    // start of "rest" passes.
    EXPECT_TRUE(std::string_view("rest").starts_with(reads[2].data.view()));
    EXPECT_EQ(reads[2].tag, 3);
    for (const auto& read : reads) EXPECT_EQ(read.socket, s.get());
    expectAllOnTheQueue();
}

TEST_P(AsyncSocketConformance, AReadOfNoBytesOrToAnEmptyTerminatorIsRefused) {
    AsyncSocketPtr s = connected();
    s->readDataToLength(0, -1, 9);
    s->readDataToData(Data(), -1, 8);
    // A valid read behind the two refused ones: "abc" reaching tag 10 shows that they hold no
    // place in the queue.
    s->readDataToLength(3, -1, 10);
    harness->remoteSend("abc");
    ASSERT_TRUE(recorder->waitFor(Kind::Read));
    // Gives a stray callback for tag 8 or 9 time to show up before the count is checked.
    recorder->settle();
    auto reads = recorder->events(Kind::Read);
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].tag, 10);
    EXPECT_EQ(reads[0].data.view(), "abc");
}

TEST_P(AsyncSocketConformance, ABoundedReadEndsAtItsBoundWhenNoTerminatorEndsWithinIt) {
    AsyncSocketPtr s = connected();
    // The bound counts the terminator. "abc\r\n" ends within 8, while "0123456789" is cut at 8 and
    // its "89\r\n" goes to the next read. "1234567\r\n" is 9 bytes, so the cut falls between CR
    // and LF, and the following read begins with a lone LF that ends nothing.
    for (std::int64_t tag = 1; tag <= 5; ++tag) s->readDataToData(CRLFData(), -1, 8, tag);
    // "1234\r\n" is exactly 6 bytes: a terminator ending right at the bound still counts as found.
    s->readDataToData(CRLFData(), -1, 6, 6);
    harness->remoteSend("abc\r\n0123456789\r\n1234567\r\nz\r\n1234\r\n");
    ASSERT_TRUE(recorder->waitFor(Kind::Read, 6));
    auto reads = recorder->events(Kind::Read);
    const char* expected[] = {"abc\r\n", "01234567", "89\r\n", "1234567\r", "\nz\r\n", "1234\r\n"};
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(reads[i].data.view(), expected[i]) << i;
        EXPECT_EQ(reads[i].tag, static_cast<std::int64_t>(i + 1));
    }
}

TEST_P(AsyncSocketConformance, ATerminatorSplitAcrossArrivalsIsFound) {
    AsyncSocketPtr s = connected();
    s->readDataToData(CRLFData(), -1, 0);
    // The CR ends the second piece and the LF opens the third, so a search confined to the newest
    // bytes would miss the terminator.
    for (std::string_view piece : {"ab", "c\r", "\nde"}) {
        harness->remoteSend(piece);
        std::this_thread::sleep_for(20ms);  // separate arrivals
    }
    ASSERT_TRUE(recorder->waitFor(Kind::Read));
    // "de" came in with the third piece, beyond the first read's end, and must have been kept for
    // this later read.
    s->readDataToLength(2, -1, 0);
    harness->serveArrived();
    ASSERT_TRUE(recorder->waitFor(Kind::Read, 2));
    auto reads = recorder->events(Kind::Read);
    EXPECT_EQ(reads[0].data.view(), "abc\r\n");
    EXPECT_EQ(reads[1].data.view(), "de");
}

TEST_P(AsyncSocketConformance, WritesIssuedWhileConnectingWaitThenGoOutWholeInOrder) {
    AsyncSocketPtr s = harness->make(recorder, queue);
    ASSERT_TRUE(harness->connect(*s));
    s->writeData(Data::copy("one"), -1, 1);
    s->writeData(Data::copy("{\"dataSize\":4}\r\n"), Data::copy("2222"), -1, 2);  // a gather write
    s->writeData(Data(), Data(), -1, 3);                                          // empty: ignored
    // An empty first part alone does not make a write empty; this one goes out and is reported.
    s->writeData(Data(), Data::copy("three"), -1, 4);
    harness->completeConnect(*s);
    EXPECT_EQ(harness->remoteReceived(27), "one{\"dataSize\":4}\r\n2222three");
    ASSERT_TRUE(recorder->waitFor(Kind::Write, 3));
    recorder->settle();
    auto events = recorder->events();
    // The connect and three writes; the ignored empty write adds no event.
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].kind, Kind::Connect);
    std::vector<std::int64_t> tags;
    for (std::size_t i = 1; i < events.size(); ++i) {
        EXPECT_EQ(events[i].kind, Kind::Write);
        tags.push_back(events[i].tag);
    }
    EXPECT_EQ(tags, (std::vector<std::int64_t>{1, 2, 4}));
    expectAllOnTheQueue();
}

TEST_P(AsyncSocketConformance, WritesOnASocketNeitherConnectingNorConnectedAreDiscarded) {
    AsyncSocketPtr idle = harness->make(recorder, queue);
    // This socket was never asked to connect. It shares the recorder with the next one, so a
    // callback for its write would show up as tag 1 in the final check.
    idle->writeData(Data::copy("never"), -1, 1);
    AsyncSocketPtr s = connected();
    s->writeData(Data::copy("sent"), -1, 2);
    EXPECT_EQ(harness->remoteReceived(4), "sent");
    ASSERT_TRUE(recorder->waitFor(Kind::Write));
    s->disconnect();
    s->writeData(Data::copy("late"), -1, 3);
    // A count of 0 asks for anything at all that still comes through after the disconnect.
    EXPECT_EQ(harness->remoteReceived(0), "");
    recorder->settle();
    auto writes = recorder->events(Kind::Write);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].tag, 2);
}

TEST_P(AsyncSocketConformance, WritesCountedOnlyGoOutInOrderAndAreToldByNoCallback) {
    AsyncSocketPtr s = connected();
    EXPECT_EQ(s->writesCompleted(), 0u);
    s->writeData(Data::copy("told"), -1, 1);
    EXPECT_EQ(harness->remoteReceived(4), "told");
    ASSERT_TRUE(recorder->waitFor(Kind::Write));
    EXPECT_EQ(s->writesCompleted(), 1u);
    s->countWritesOnly();
    s->countWritesOnly();  // again: no change
    s->writeData(Data::copy("one"), -1, 2);
    s->writeData(Data(), Data(), -1, 3);  // empty: ignored, and not counted
    s->writeData(Data::copy("{\"dataSize\":3}\r\n"), Data::copy("two"), -1, 4);
    s->writeData(Data(), Data::copy("three"), -1, 5);
    EXPECT_EQ(harness->remoteReceived(27), "one{\"dataSize\":3}\r\ntwothree");
    // No callback announces these writes, so the test polls the count. It goes on from the earlier
    // write: 1 told, then 3 non-empty ones, makes 4.
    EXPECT_TRUE(test::eventually([&] { return s->writesCompleted() == 4; }));
    recorder->settle();
    auto writes = recorder->events(Kind::Write);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].tag, 1);
    // Checked again after settling, since a late count for the empty write would make it 5.
    EXPECT_EQ(s->writesCompleted(), 4u);
}

TEST_P(AsyncSocketConformance, TheWriteCountRisesBeforeEachCallbackAndHoldsStillOnceDisconnected) {
    AsyncSocketPtr s = harness->make(recorder, queue);
    std::vector<std::uint64_t> countSeen;  // by each write callback, on the delegate queue
    // Installed before connecting, so no callback can run while it is being set. The vector has no
    // lock: it is filled on the delegate queue and read here only after settle().
    recorder->during = [&](const SocketRecorder::Event& e) {
        if (e.kind == Kind::Write) countSeen.push_back(e.socket->writesCompleted());
    };
    ASSERT_TRUE(harness->connect(*s));
    for (std::int64_t tag = 1; tag <= 3; ++tag) s->writeData(Data::copy("w" + std::to_string(tag)), -1, tag);
    harness->completeConnect(*s);
    EXPECT_EQ(harness->remoteReceived(6), "w1w2w3");
    // All three writes must be reported before the disconnect, or the final count of 3 would not
    // be certain.
    ASSERT_TRUE(recorder->waitFor(Kind::Write, 3));
    s->disconnect();
    s->writeData(Data::copy("late"), -1, 4);
    EXPECT_EQ(s->writesCompleted(), 3u);
    recorder->settle();
    ASSERT_EQ(countSeen.size(), 3u);
    // A lower limit, not equality: later writes may complete before an earlier callback runs, so
    // the first may already see 3, but callback i must see its own write counted.
    for (std::size_t i = 0; i < countSeen.size(); ++i) EXPECT_GE(countSeen[i], i + 1) << i;
    EXPECT_EQ(s->writesCompleted(), 3u);
}

TEST_P(AsyncSocketConformance, DisconnectEndsTheSocketAndTheCallbackFollowsOnce) {
    AsyncSocketPtr s = connected();
    EXPECT_TRUE(s->isConnected());
    s->readDataToData(CRLFData(), -1, 0);  // dropped with the connection
    s->disconnect();
    // The state changes before disconnect() returns; the test does not wait for the callback to
    // see it.
    EXPECT_FALSE(s->isConnected());
    EXPECT_EQ(s->localPort(), 0);
    EXPECT_EQ(s->localHost(), "");
    ASSERT_TRUE(recorder->waitFor(Kind::Disconnect));
    // A second disconnect on an ended socket must add no second callback.
    s->disconnect();
    recorder->settle();
    auto gone = recorder->events(Kind::Disconnect);
    ASSERT_EQ(gone.size(), 1u);
    EXPECT_FALSE(gone[0].error.has_value());  // a local disconnect carries no error
    EXPECT_EQ(gone[0].socket, s.get());
    EXPECT_TRUE(recorder->events(Kind::Read).empty());
    expectAllOnTheQueue();
}

TEST_P(AsyncSocketConformance, AListenerHandsEachConnectionItsOwnDelegateAndQueue) {
    AsyncSocketPtr listener = harness->make(recorder, queue);
    EXPECT_EQ(listener->localPort(), 0);
    Error error;
    // Port 0 asks for any free port, which localPort() then tells; it was 0 before listening.
    ASSERT_TRUE(listener->acceptOnLoopback(0, &error)) << error.description();
    EXPECT_EQ(listener->localHost(), "127.0.0.1");
    EXPECT_NE(listener->localPort(), 0);
    // Runs inside the accept callback, so the read is queued on the new socket from the delegate
    // queue itself. Its completion, told to the same recorder, shows that the accepted socket has
    // a delegate without the test setting one.
    recorder->during = [](const SocketRecorder::Event& e) {  // as the host does on an accept
        if (e.kind == Kind::Accept) e.accepted->readDataToData(CRLFData(), -1, 7);
    };
    harness->dial(*listener);
    ASSERT_TRUE(recorder->waitFor(Kind::Accept));
    auto accepts = recorder->events(Kind::Accept);
    EXPECT_EQ(accepts[0].socket, listener.get());
    // Fatal, because the lines below dereference the pointer.
    ASSERT_NE(accepts[0].accepted, nullptr);
    EXPECT_TRUE(accepts[0].accepted->isConnected());
    harness->remoteSend("hello\r\n");
    ASSERT_TRUE(recorder->waitFor(Kind::Read));
    auto reads = recorder->events(Kind::Read);
    EXPECT_EQ(reads[0].socket, accepts[0].accepted.get());
    EXPECT_EQ(reads[0].data.view(), "hello\r\n");
    EXPECT_EQ(reads[0].tag, 7);
    expectAllOnTheQueue();
}

TEST_P(AsyncSocketConformance, AnEmptyHostIsRefusedAtOnceWithAnError) {
    AsyncSocketPtr s = harness->make(recorder, queue);
    Error error;
    EXPECT_FALSE(s->connectToHost("", 8982, &error));
    EXPECT_FALSE(error.domain.empty());
    EXPECT_FALSE(s->isConnected());
    recorder->settle();
    // The refusal is told by the return value and the error alone; no connect or disconnect
    // callback follows.
    EXPECT_TRUE(recorder->events().empty());
}

TEST_P(AsyncSocketConformance, TheDelegateIsHeldWeakly) {
    AsyncSocketPtr s = connected();
    s->readDataToLength(5, -1, 0);
    recorder->settle();  // a callback under way holds its delegate until it returns
    std::weak_ptr<SocketRecorder> weak = recorder;
    // Drops the fixture's own reference, so anything still keeping the recorder alive would be a
    // strong reference held elsewhere. From here on the fixture has no recorder, and its helpers
    // cannot be used.
    recorder.reset();
    EXPECT_TRUE(weak.expired()) << "the socket keeps its delegate alive";
    // Exactly the 5 bytes the queued read waits for, so it completes and the socket must cope with
    // an expired delegate; the disconnect then does the same.
    harness->remoteSend("bytes");  // a read completes with nobody to tell
    s->disconnect();
}

// ---- The peer check ----

constexpr uid_t kOtherUser = 65534;  // nobody

struct PeerCheckCase {
    const char* name;
    bool otherUser;  // the far end is kOtherUser's, else this user's
    bool checked;    // the socket requires a peer of its own user
};

// A checked socket sends nothing, not its first write, to another user's peer, and says whose it was;
// an unchecked socket reaches that same peer, so the check is what refuses.
TEST_P(AsyncSocketConformance, ACheckedSocketSendsNothingToAPeerOfAnotherUser) {
    const PeerCheckCase cases[] = {
        {"this user's peer, checked", false, true},
        {"another user's peer, checked", true, true},
        {"another user's peer, unchecked", true, false},
    };
    for (const PeerCheckCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<SocketHarness> far = GetParam().make();
        if (c.otherUser && !far->farEndOwnedBy(kOtherUser))
            GTEST_SKIP() << "another user's far end takes root";
        auto rowRecorder = std::make_shared<SocketRecorder>(queue);
        AsyncSocketPtr s = far->make(rowRecorder, queue);
        if (c.checked) {
            EXPECT_TRUE(s->requireSameUserPeer());
        }
        ASSERT_TRUE(far->connect(*s));
        s->writeData(Data::copy("first"), -1, 1);  // both wait while connecting
        s->writeData(Data::copy("second"), -1, 2);
        far->completeConnect(*s);
        if (!(c.otherUser && c.checked)) {
            EXPECT_EQ(far->remoteReceived(11), "firstsecond");
            ASSERT_TRUE(rowRecorder->waitFor(Kind::Write, 2));
            EXPECT_EQ(rowRecorder->events(Kind::Connect).size(), 1u);
            EXPECT_EQ(s->writesCompleted(), 2u);
            s->disconnect();
            continue;
        }
        ASSERT_TRUE(rowRecorder->waitFor(Kind::Disconnect));
        EXPECT_EQ(far->remoteReceived(0), "");
        rowRecorder->settle();
        const std::optional<Error> error = rowRecorder->events(Kind::Disconnect)[0].error;
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->domain, kPeerCheckErrorDomain);
        EXPECT_EQ(error->code, static_cast<std::int64_t>(PeerCheckError::OtherUser));
        EXPECT_EQ(error->userInfo[kPeerUidKey].integerValue(), kOtherUser);
        EXPECT_NE(error->userInfo[kLocalizedDescriptionKey].stringValue().find("65534"), std::string::npos);
        EXPECT_TRUE(rowRecorder->events(Kind::Connect).empty());
        EXPECT_TRUE(rowRecorder->events(Kind::Write).empty());
        EXPECT_EQ(s->writesCompleted(), 0u);
        EXPECT_FALSE(s->isConnected());
        s->writeData(Data::copy("late"), -1, 3);  // into the closed socket: discarded
        EXPECT_EQ(s->writesCompleted(), 0u);
    }
}

TEST_P(AsyncSocketConformance, ThePeerCheckIsRefusedOnceTheSocketListensOrConnects) {
    AsyncSocketPtr listener = harness->make(recorder, queue);
    ASSERT_TRUE(listener->acceptOnLoopback(0, nullptr));
    EXPECT_FALSE(listener->requireSameUserPeer());
    if (!harness->farEndOwnedBy(kOtherUser)) GTEST_SKIP() << "another user's far end takes root";
    AsyncSocketPtr s = harness->make(recorder, queue);
    ASSERT_TRUE(harness->connect(*s));
    EXPECT_FALSE(s->requireSameUserPeer());
    s->writeData(Data::copy("sent"), -1, 1);
    harness->completeConnect(*s);
    EXPECT_EQ(harness->remoteReceived(4), "sent");  // nothing changed: the connect was not checked
    EXPECT_TRUE(recorder->waitFor(Kind::Connect));
}

TEST(PeerCheckErrorTest, NamesTheOtherUserOrSaysTheOwnerIsUnknown) {
    struct Case {
        std::optional<std::int64_t> peerUid;
        PeerCheckError code;
    };
    for (const Case& c :
         {Case{1000, PeerCheckError::OtherUser}, Case{std::nullopt, PeerCheckError::OwnerUnknown}}) {
        const Error error = peerCheckError(c.peerUid);
        EXPECT_EQ(error.domain, kPeerCheckErrorDomain);
        EXPECT_EQ(error.code, static_cast<std::int64_t>(c.code));
        const std::string description = error.userInfo[kLocalizedDescriptionKey].stringValue();
        EXPECT_FALSE(description.empty());
        if (c.peerUid) {
            EXPECT_EQ(error.userInfo[kPeerUidKey].integerValue(), *c.peerUid);
            EXPECT_NE(description.find("1000"), std::string::npos) << description;
        } else {
            EXPECT_TRUE(error.userInfo[kPeerUidKey].isNull());
        }
    }
}

// Runs each test once per harness. The last argument names the runs after the factory instead of a
// number, so those names must be unique and made of characters GoogleTest allows in test names.
INSTANTIATE_TEST_SUITE_P(
    Sockets, AsyncSocketConformance,
    ::testing::Values(HarnessFactory{"ScriptedFake", [] { return std::make_unique<ScriptedHarness>(); }},
                      HarnessFactory{"Asio", [] { return std::make_unique<NetworkHarness>(); }}),
    [](const ::testing::TestParamInfo<HarnessFactory>& p) { return p.param.name; });

}  // namespace
}  // namespace ky
