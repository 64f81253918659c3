#pragma once
// ky::AsioSocket::Core: the state and the work of one AsioSocket, kept apart from the object its owner
// holds, so that the asio handlers under way can keep the state alive after the owner has let go (a
// handler holds the Core, never the AsioSocket). Its fields live under one of four regimes, each a block
// below: fixed once the socket is handed out; under `mutex`, shared with the callers' threads; atomic,
// crossing threads without the lock; and the asio thread's alone, never locked. Every operation says on
// which thread it runs.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "RURedOvarazEda/Core/KYMutex.h"
#include "RURedOvarazEda/Platform/Linux/KYAsio.h"
#include "RURedOvarazEda/Platform/Linux/KYAsioLoop.h"
#include "RURedOvarazEda/Platform/Linux/KYAsioSocket.h"
#include "RURedOvarazEda/Platform/Linux/KYPayloadBlock.h"
#include "RURedOvarazEda/Platform/Linux/KYReadBuffer.h"

namespace ky {

struct AsioSocket::Core : std::enable_shared_from_this<Core> {
    enum class State { Idle, Listening, Connecting, Connected, Closed };
    struct Read {
        enum class Kind { ToData, ToLength, Available } kind;
        Data terminator;
        std::size_t length = 0;
        double timeout = -1;
        std::int64_t tag = 0;
        std::size_t maxLength = 0;  // ToData: the bound, 0 for none
        std::uint64_t serial = 0;
        std::shared_ptr<AsyncSocketFraming> framing = nullptr;  // completes the read here, when set
    };
    struct Write {
        Data head;
        Data payload;
        double timeout = -1;
        std::int64_t tag = 0;
        std::uint64_t serial = 0;
        std::size_t sent = 0;  // bytes of head and payload that went out already, from the caller's thread
        std::size_t size() const { return head.size() + payload.size(); }
    };
    // A message of the framing's waits for the delegate: no read is served until it has been taken.
    // kHeldWithBytes: bytes arrived meanwhile, so the delegate's return wakes the asio thread to read
    // them; otherwise the next receive finds the hold gone, and the delegate queue needs to post nothing.
    enum Hold : int { kFree, kHeld, kHeldWithBytes };

    Core(std::weak_ptr<AsyncSocketDelegate> d, SerialQueuePtr q)
        : delegate(std::move(d)), queue(std::move(q)) {}

    // ---- Fixed: set before the socket is handed out, then only read, on any thread ----
    asio::io_context& io = AsioLoop::shared().context();
    const std::weak_ptr<AsyncSocketDelegate> delegate;
    const SerialQueuePtr queue;
    std::weak_ptr<AsioSocket> owner;

    // ---- Shared with the callers' threads: every field under `mutex` (checked where clang builds) ----
    mutable Mutex mutex;
    struct Locked {
        State state = State::Idle;
        std::deque<Read> reads;
        std::deque<Write> writes;
        // A read pump is posted to the asio thread and has not run yet.
        bool readKick = false;
        // A write pump is posted, or a write is under way and its completion pumps the next: either way a
        // write queued now goes out without another post to the asio thread.
        bool writesPumped = false;
        std::uint64_t nextSerial = 1;
        std::shared_ptr<AsyncSocketFraming> framing;  // given to the reads queued from now on
        bool peerChecked = false;                     // requireSameUserPeer: connected() asks who the peer is
        std::string localHostText;
        std::uint16_t localPortNumber = 0;
        // The connection's descriptor while connected: the asio thread closes it only once the state
        // has left Connected, so under the lock a caller may send on it.
        int descriptor = -1;
    } locked KY_GUARDED_BY(mutex);

    // ---- Atomic: crosses threads without the lock ----
    // Set when the owner disconnects or lets go: from then on no callback but the disconnect is made,
    // also of those queued before. Read on the delegate queue.
    std::atomic<bool> silenced{false};
    // Set on the asio thread, ended on the delegate queue (Hold).
    std::atomic<int> hold{kFree};
    // countWritesOnly: completed writes are counted, not told.
    std::atomic<bool> writesOnlyCounted{false};
    // Writes that went out whole; raised under `mutex` while connected, so that it stops when closed.
    std::atomic<std::uint64_t> writesOut{0};

    // ---- The asio thread's alone: never locked, never touched on another thread ----
    struct OnLoop {
        explicit OnLoop(asio::io_context& io)
            : socket(io), acceptor(io), resolver(io), readTimer(io), writeTimer(io), acceptRetry(io) {}
        asio::ip::tcp::socket socket;
        asio::ip::tcp::acceptor acceptor;
        asio::ip::tcp::resolver resolver;
        asio::steady_timer readTimer;
        asio::steady_timer writeTimer;
        asio::steady_timer acceptRetry;
        ReadBuffer buffer;
        PayloadBlock inPlace;  // the current exact-length read, when received in place
        bool released = false;
        bool waitingReadable = false;  // a wait for the socket to become readable is outstanding
        bool pumping = false;          // pumpReads is under way
        // The delegate's call for a framed message the delegate queue was too busy to take at once,
        // handed to it once the pump has re-armed the socket (see handOff).
        std::function<void()> framed;
        int lowWater = 1;  // the socket's receive low-water mark, as last set
        bool writing = false;
        bool eof = false;
        std::size_t scanned = 0;      // bytes of `buffer` already searched for the current read's terminator
        std::uint64_t timedRead = 0;  // the last read served, whose timeout runs
        std::optional<std::chrono::steady_clock::time_point> readDeadline;  // timedRead's, if it has one
        bool readTimerWaiting = false;  // a wait on readTimer is outstanding
        std::uint64_t timedWrite = 0;
    } onLoop{io};

    bool isOpen() const KY_REQUIRES(mutex) {
        return locked.state == State::Connecting || locked.state == State::Connected;
    }

    // Queues a delegate callback; it is skipped when, by the time it runs, the delegate or the socket's
    // last reference is gone, or the owner has disconnected. Any thread.
    template <typename F>
    void notify(F&& call) {
        if (!queue) return;
        queue->async([weakSocket = owner, delegate = delegate, call = std::forward<F>(call)] {
            auto self = weakSocket.lock();
            auto target = delegate.lock();
            if (self && target && !self->core_->silenced) call(*target, *self);
        });
    }
    void notifyDisconnect(std::optional<Error> error);

    // Closing. markClosed and closeForOwner: any thread; the others: the asio thread.
    State markClosed(bool silence);
    void release();
    void close(Error error);
    void closeForOwner(bool tell);
    void closeForMemory();

    // Listening and connecting: the asio thread.
    void listen(std::uint16_t port, asio::error_code& ec);
    void accept();
    void handOver(std::shared_ptr<AsioSocket> accepted);
    void connect(const std::string& host, std::uint16_t port);
    void connected(const asio::error_code& ec);
    std::optional<Error> peerRefusal();
    bool becomeConnected();

    // Reading: queueRead on any thread, tell on the delegate queue, the others on the asio thread.
    void queueRead(Read read);
    std::optional<Read> currentRead();
    void armReadTimer(const Read& read);
    void waitForReadDeadline(std::chrono::steady_clock::time_point deadline);
    void readTimerFired();
    std::optional<Data> complete(const Read& read, bool& failed);
    Data take(std::size_t n);
    void pumpReads();
    bool serveReads(bool& drained);
    std::optional<Read> servedRead();
    void frame(const Read& read, const Data& data);
    void tell(AsyncSocket& sock, const Value& message);
    std::function<void()> deliver(Value message);
    void handOff();
    bool receive(const std::optional<Read>& waiting, bool& drained);
    void waitReadable();

    // Writing: queueWrite, sendNow and told on any thread, pumpWrites on the asio thread.
    void queueWrite(Write write);
    std::size_t sendNow(const Write& write) KY_REQUIRES(mutex);
    void told(std::int64_t tag);
    void pumpWrites();
};

}  // namespace ky
