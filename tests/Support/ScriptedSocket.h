#pragma once
// A fake socket the test scripts: it completes queued reads from bytes the test feeds, records writes
// (each completes at once when connected, or when a pending connection comes up), connects and
// disconnects, and simulates accepts; with the peer check asked for, a connection to a peer that the script
// makes another user's (or nobody's known) is refused as it comes up. Delegate callbacks go through the
// delegate queue and are waited for, so with a ManualSerialQueue they run at once, on the test's thread.
// Single-threaded tests only.

#include <unistd.h>

#include <atomic>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "RURedOvarazEda/Platform/KYPlatform.h"

namespace ky::test {

class ScriptedSocket final : public AsyncSocket, public std::enable_shared_from_this<ScriptedSocket> {
public:
    enum class State { Idle, Listening, Connecting, Connected, Disconnected };
    struct Read {
        enum class Kind { ToData, ToLength, Available } kind;
        Data terminator;
        std::size_t length = 0;
        double timeout = 0;
        std::int64_t tag = 0;
        std::size_t maxLength = 0;                              // ToData: the bound, 0 for none
        std::shared_ptr<AsyncSocketFraming> framing = nullptr;  // completes the read, when set
    };
    struct Write {
        std::string bytes;  // head and payload as they would go out
        Data payload;       // the very payload object handed over
        double timeout = 0;
        std::int64_t tag = 0;
    };

    ScriptedSocket(std::weak_ptr<AsyncSocketDelegate> delegate, SerialQueuePtr delegateQueue);

    bool acceptOnLoopback(std::uint16_t port, Error* error) override;
    bool connectToHost(const std::string& host, std::uint16_t port, Error* error) override;
    /// True before the socket has listened or connected (peerChecked then holds it), false after.
    bool requireSameUserPeer() override;
    void readDataToData(const Data& terminator, double timeout, std::int64_t tag) override;
    void readDataToData(const Data& terminator, double timeout, std::size_t maxLength,
                        std::int64_t tag) override;
    void readDataToLength(std::size_t length, double timeout, std::int64_t tag) override;
    void readData(double timeout, std::int64_t tag) override;
    void writeData(const Data& head, const Data& payload, double timeout, std::int64_t tag) override;
    /// As a real socket does: the reads queued from now on complete through `framing`, on the thread
    /// that delivers (the test's), and a message it completes reaches socketDidReadMessage.
    bool setFraming(std::shared_ptr<AsyncSocketFraming> framing) override;
    void countWritesOnly() override { writesOnlyCounted_ = true; }
    std::uint64_t writesCompleted() const override { return writesOut_.load(); }
    bool countsWritesOnly() const { return writesOnlyCounted_; }
    void disconnect() override;
    std::string localHost() const override;
    std::uint16_t localPort() const override;
    bool isConnected() const override { return state == State::Connected; }

    // Script: what the next listen or connect does.
    std::optional<Error> failNextListen;
    std::optional<Error> failNextConnect;
    std::uint16_t systemChosenPort = 50123;
    /// The owner of the far end of a connection, as the system would name it; nothing for unknown.
    std::optional<uid_t> peerUid = ::geteuid();

    // Driving reads: feed bytes, then complete what the queued reads can take. `maxChunk` caps the
    // bytes a read-whatever-is-available completion hands over (0: no cap).
    void feed(std::string_view bytes);
    /// Completes reads in order while the fed bytes satisfy them; returns how many completed.
    std::size_t deliver(std::size_t maxChunk = 0);
    /// A listener hands the delegate a new connection (made with the same delegate and queue).
    std::shared_ptr<ScriptedSocket> simulateAccept();
    /// Connects, or, when the peer check refuses peerUid, disconnects as a real socket does.
    void simulateConnected();
    void simulateDisconnect(std::optional<Error> error);

    // What happened.
    State state = State::Idle;
    std::string connectedHost;
    std::uint16_t connectedPort = 0;
    std::uint16_t listenPort = 0;
    bool peerChecked = false;
    std::deque<Read> pendingReads;
    std::vector<Write> writes;
    int disconnectCalls = 0;
    int refusedZeroLengthReads = 0;

private:
    template <typename F>
    void callDelegate(F&& f);
    void completeWrite(std::int64_t tag);
    void queueRead(Read read);

    std::weak_ptr<AsyncSocketDelegate> delegate_;
    SerialQueuePtr queue_;
    std::string buffered_;
    std::shared_ptr<AsyncSocketFraming> framing_;
    std::vector<std::int64_t> writesAwaitingConnect_;
    std::atomic<bool> writesOnlyCounted_{false};
    std::atomic<std::uint64_t> writesOut_{0};
};

/// Platform::socketMaker for ScriptedSocket; keeps every socket it made.
class ScriptedSocketFactory {
public:
    Platform::SocketMaker maker();
    std::vector<std::shared_ptr<ScriptedSocket>> made;
    std::shared_ptr<ScriptedSocket> last() const { return made.empty() ? nullptr : made.back(); }
};

}  // namespace ky::test
