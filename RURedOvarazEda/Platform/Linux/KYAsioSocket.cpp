#include "RURedOvarazEda/Platform/Linux/KYAsioSocket.h"

#include "RURedOvarazEda/Platform/Linux/KYAsio.h"
#include "RURedOvarazEda/Platform/Linux/KYAsioLoop.h"
#include "RURedOvarazEda/Platform/Linux/KYPayloadBlock.h"
#include "RURedOvarazEda/Platform/Linux/KYReadBuffer.h"

#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <span>

namespace ky {

namespace {

using asio::ip::tcp;

// An exact-length read that still misses this much is received in place, into a block of its own.
constexpr std::size_t kDirectReadAbove = 64 * 1024;
// With no read queued, the socket reads ahead this far and no further.
constexpr std::size_t kReadAhead = 64 * 1024;
constexpr std::size_t kMaxTerminatorSearch = 16 * 1024 * 1024;
constexpr double kLongestTimeout = 1e9;  // seconds; longer ones mean none

constexpr const char* kErrorDomain = "ky.AsyncSocket";
enum ErrorCode : std::int64_t {
    kBadConfigError = 1,
    kBadParamError = 2,
    kReadTimeoutError = 4,
    kWriteTimeoutError = 5,
    kReadMaxedOutError = 6,
    kClosedError = 7,
    kNoMemoryError = 8,
};

Error socketError(ErrorCode code, std::string description) {
    return Error::withDescription(kErrorDomain, code, std::move(description));
}

Error errorFrom(const asio::error_code& ec) {
    bool posix = ec.category() == asio::system_category();
    return Error::withDescription(posix ? "NSPOSIXErrorDomain" : kErrorDomain, ec.value(), ec.message());
}

void setError(Error* out, Error error) {
    if (out) *out = std::move(error);
}

template <typename Timer>
void expireAfter(Timer& timer, double seconds) {
    timer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(seconds)));
}

bool hasTimeout(double seconds) {
    return seconds >= 0 && seconds < kLongestTimeout;
}

}  // namespace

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
    };

    Core(std::weak_ptr<AsyncSocketDelegate> d, SerialQueuePtr q)
        : delegate(std::move(d)), queue(std::move(q)) {}

    asio::io_context& io = AsioLoop::shared().context();
    const std::weak_ptr<AsyncSocketDelegate> delegate;
    const SerialQueuePtr queue;
    std::weak_ptr<AsioSocket> owner;  // set once, before the socket is handed out

    // Shared with the callers' threads, under `mutex`.
    mutable std::mutex mutex;
    State state = State::Idle;
    std::deque<Read> reads;
    std::deque<Write> writes;
    bool readKick = false;
    bool writeKick = false;
    std::uint64_t nextSerial = 1;
    std::shared_ptr<AsyncSocketFraming> framing;  // given to the reads queued from now on
    std::string localHostText;
    std::uint16_t localPortNumber = 0;
    // Set when the owner disconnects or lets go: from then on no callback but the disconnect is made,
    // also of those queued before. Read on the delegate queue.
    std::atomic<bool> silenced{false};

    // The asio thread's alone.
    tcp::socket socket{io};
    tcp::acceptor acceptor{io};
    tcp::resolver resolver{io};
    asio::steady_timer readTimer{io};
    asio::steady_timer writeTimer{io};
    asio::steady_timer acceptRetry{io};
    ReadBuffer buffer;
    PayloadBlock inPlace;  // the current exact-length read, when received in place
    bool released = false;
    bool receiving = false;
    bool writing = false;
    bool eof = false;
    // A message of the framing's waits for the delegate: no read is served until it has been taken.
    // kHeldWithBytes: bytes arrived meanwhile, so the delegate's return wakes this thread to read them;
    // otherwise the next receive finds the hold gone, and the delegate queue needs to post nothing.
    enum Hold : int { kFree, kHeld, kHeldWithBytes };
    std::atomic<int> hold{kFree};
    std::size_t scanned = 0;  // bytes of `buffer` already searched for the current read's terminator
    std::uint64_t timedRead = 0;
    std::uint64_t timedWrite = 0;

    bool isOpen() const { return state == State::Connecting || state == State::Connected; }

    // Queues a delegate callback; it is skipped when, by the time it runs, the delegate or the socket's
    // last reference is gone, or the owner has disconnected.
    template <typename F>
    void notify(F&& call) {
        if (!queue) return;
        queue->async([socket = owner, delegate = delegate, call = std::forward<F>(call)] {
            auto self = socket.lock();
            auto target = delegate.lock();
            if (self && target && !self->core_->silenced) call(*target, *self);
        });
    }

    // The disconnect callback holds its socket until it has run: the socket is closed already, so that
    // holds no connection open, and an owner may disconnect and let go at once and still hear of it.
    void notifyDisconnect(std::optional<Error> error) {
        if (!queue) return;
        queue->async([held = owner.lock(), delegate = delegate, error = std::move(error)] {
            auto target = delegate.lock();
            if (held && target) target->socketDidDisconnect(*held, error);
        });
    }

    // ---- Closing ----

    // Marks the socket closed, so that no read or write is served any more; the state it was in (Idle or
    // Closed: there was nothing to close). Any thread.
    State markClosed(bool silence) {
        std::lock_guard lock(mutex);
        State was = state;
        if (was == State::Idle || was == State::Closed) return was;
        state = State::Closed;
        if (silence) silenced = true;
        reads.clear();
        writes.clear();
        localHostText.clear();
        localPortNumber = 0;
        return was;
    }

    // Lets the descriptors and the buffers go, once marked closed. The asio thread's.
    void release() {
        released = true;
        asio::error_code ignored;
        socket.close(ignored);
        acceptor.close(ignored);
        resolver.cancel();
        readTimer.cancel();
        writeTimer.cancel();
        acceptRetry.cancel();
        buffer.clear();
        inPlace.clear();
    }

    // The connection failed, timed out or was ended by the peer. The asio thread's.
    void close(Error error) {
        State was = markClosed(false);
        if (was == State::Idle || was == State::Closed) return;
        release();
        notifyDisconnect(std::move(error));
    }

    // The owner disconnects (`tell`) or lets go. A listener frees its port before this returns; a
    // connection's descriptor is closed on the asio thread, without waiting for it. Any thread.
    void closeForOwner(bool tell) {
        State was = markClosed(true);
        if (was == State::Idle || was == State::Closed) return;
        if (was == State::Listening)
            AsioLoop::shared().runSync([this] { release(); });
        else
            AsioLoop::shared().post([self = shared_from_this()] { self->release(); });
        if (tell) notifyDisconnect(std::nullopt);
    }

    void closeForMemory() { close(socketError(kNoMemoryError, "No memory for a read of that length")); }

    // ---- Listening ----

    void listen(std::uint16_t port, asio::error_code& ec) {
        tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
        acceptor.open(endpoint.protocol(), ec);
        if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec) acceptor.bind(endpoint, ec);
        if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
        tcp::endpoint local;
        if (!ec) local = acceptor.local_endpoint(ec);
        if (ec) {
            asio::error_code ignored;
            acceptor.close(ignored);
            return;
        }
        {
            std::lock_guard lock(mutex);
            state = State::Listening;
            localHostText = local.address().to_string();
            localPortNumber = local.port();
        }
        accept();
    }

    void accept() {
        acceptor.async_accept([self = shared_from_this()](const asio::error_code& ec, tcp::socket peer) {
            if (ec == asio::error::operation_aborted) return;
            {
                std::lock_guard lock(self->mutex);
                if (self->state != State::Listening) return;
            }
            if (ec) {  // out of descriptors, say: try again shortly rather than spin
                self->acceptRetry.expires_after(std::chrono::milliseconds(50));
                self->acceptRetry.async_wait([self](const asio::error_code& waited) {
                    if (!waited) self->accept();
                });
                return;
            }
            auto child = std::make_shared<Core>(self->delegate, self->queue);
            child->socket = std::move(peer);
            std::shared_ptr<AsioSocket> accepted = wrap(child);
            child->becomeConnected();  // a fresh socket: nobody can have closed it yet
            child->pumpReads();
            self->handOver(std::move(accepted));
        });
    }

    // The next accept waits until the delegate has heard of this one: a flood of connections then waits
    // in the kernel's backlog, not in the delegate queue ahead of the reads of the connections it holds.
    void handOver(std::shared_ptr<AsioSocket> accepted) {
        if (!queue) return;
        queue->async([self = shared_from_this(), accepted = std::move(accepted)] {
            auto listener = self->owner.lock();
            auto target = self->delegate.lock();
            if (listener && target && !self->silenced) target->socketDidAcceptNewSocket(*listener, accepted);
            AsioLoop::shared().post([self] { self->accept(); });
        });
    }

    // ---- Connecting ----

    void connect(const std::string& host, std::uint16_t port) {
        {
            std::lock_guard lock(mutex);
            if (state != State::Connecting) return;
        }
        auto done = [self = shared_from_this()](const asio::error_code& ec) { self->connected(ec); };
        asio::error_code notLiteral;
        asio::ip::address address = asio::ip::make_address(host, notLiteral);
        if (!notLiteral) {
            socket.async_connect(tcp::endpoint(address, port), done);
            return;
        }
        resolver.async_resolve(
            host, std::to_string(port),
            [self = shared_from_this(), done](const asio::error_code& ec, tcp::resolver::results_type found) {
                if (ec) return self->connected(ec);
                asio::async_connect(self->socket, found,
                                    [done](const asio::error_code& e, const tcp::endpoint&) { done(e); });
            });
    }

    void connected(const asio::error_code& ec) {
        if (ec == asio::error::operation_aborted) return;
        {
            std::lock_guard lock(mutex);
            if (state != State::Connecting) return;
        }
        if (ec) return close(errorFrom(ec));
        if (!becomeConnected()) return;
        asio::error_code ignored;
        tcp::endpoint remote = socket.remote_endpoint(ignored);
        notify([host = remote.address().to_string(), port = remote.port()](
                   AsyncSocketDelegate& d, AsyncSocket& s) { d.socketDidConnectToHost(s, host, port); });
        pumpWrites();
        pumpReads();
    }

    // False when the owner closed the socket meanwhile.
    bool becomeConnected() {
        asio::error_code ignored;
        // Each message goes out in one gather write, so Nagle's delay would only hold back its tail.
        socket.set_option(tcp::no_delay(true), ignored);
        tcp::endpoint local = socket.local_endpoint(ignored);
        std::lock_guard lock(mutex);
        if (state == State::Closed) return false;
        state = State::Connected;
        localHostText = local.address().to_string();
        localPortNumber = local.port();
        return true;
    }

    // ---- Reading ----

    void queueRead(Read read) {
        std::lock_guard lock(mutex);
        if (!isOpen()) return;
        read.serial = nextSerial++;
        read.framing = framing;
        reads.push_back(std::move(read));
        if (readKick) return;
        readKick = true;
        asio::post(io, [self = shared_from_this()] {
            {
                std::lock_guard inner(self->mutex);
                self->readKick = false;
            }
            self->pumpReads();
        });
    }

    std::optional<Read> currentRead() {
        std::lock_guard lock(mutex);
        if (state != State::Connected || reads.empty()) return std::nullopt;
        return reads.front();
    }

    void armReadTimer(const Read& read) {
        if (read.serial == timedRead) return;
        timedRead = read.serial;
        if (!hasTimeout(read.timeout)) {
            readTimer.cancel();
            return;
        }
        expireAfter(readTimer, read.timeout);
        readTimer.async_wait([self = shared_from_this(), serial = read.serial](const asio::error_code& ec) {
            if (ec) return;
            std::optional<Read> current = self->currentRead();
            if (current && current->serial == serial)
                self->close(socketError(kReadTimeoutError, "Read operation timed out"));
        });
    }

    // The bytes that complete `read`, if they have arrived. Closes the socket (and sets `failed`) for a
    // terminator that cannot be found within bounds.
    std::optional<Data> complete(const Read& read, bool& failed) {
        switch (read.kind) {
            case Read::Kind::ToData: {
                std::string_view term = read.terminator.view();
                std::size_t from = scanned >= term.size() ? scanned - (term.size() - 1) : 0;
                // A bounded read looks only at its first maxLength bytes, and ends with them when no
                // terminator ends there.
                std::string_view window = buffer.view();
                if (read.maxLength) window = window.substr(0, read.maxLength);
                std::size_t at = window.find(term, from);
                if (at == std::string_view::npos) {
                    if (read.maxLength && buffer.size() >= read.maxLength) return take(read.maxLength);
                    scanned = window.size();
                    if (buffer.size() > kMaxTerminatorSearch) {
                        failed = true;
                        close(socketError(kReadMaxedOutError, "Read operation reached set maximum length"));
                    }
                    return std::nullopt;
                }
                return take(at + term.size());
            }
            case Read::Kind::ToLength:
                if (inPlace.active()) {
                    if (!inPlace.complete()) return std::nullopt;
                    return inPlace.take();
                }
                if (buffer.size() < read.length) return std::nullopt;
                return take(read.length);
            case Read::Kind::Available:
                if (buffer.empty()) return std::nullopt;
                return take(buffer.size());
        }
        return std::nullopt;
    }

    Data take(std::size_t n) {
        Data data = Data::copy(buffer.data(), n);
        buffer.consume(n);
        scanned = 0;
        return data;
    }

    // Completes what the received bytes allow, then receives more when a read waits or read-ahead room
    // is left.
    void pumpReads() {
        while (std::optional<Read> read = servedRead()) {
            armReadTimer(*read);
            bool failed = false;
            std::optional<Data> data = complete(*read, failed);
            if (failed) return;
            if (!data) break;
            {
                std::lock_guard lock(mutex);
                if (state != State::Connected) return;
                reads.pop_front();
            }
            if (read->framing) {
                frame(*read, *data);
                continue;
            }
            notify([data = std::move(*data), tag = read->tag](AsyncSocketDelegate& d, AsyncSocket& s) {
                d.socketDidReadData(s, data, tag);
            });
        }
        std::optional<Read> waiting = servedRead();
        if (eof) {
            // The peer is done: what was received can still be read, then the connection ends.
            if (buffer.empty() || waiting) close(socketError(kClosedError, "Socket closed by remote peer"));
            return;
        }
        receive(waiting);
    }

    // The read to serve now: none while a framed message waits for the delegate.
    std::optional<Read> servedRead() {
        int now = hold.load();
        if (now == kHeld && !buffer.empty()) hold.compare_exchange_strong(now, kHeldWithBytes);
        return now == kFree ? currentRead() : std::nullopt;  // `now` is kFree if the hold ended meanwhile
    }

    // Completes `read` through its framing, here; a message it makes goes to the delegate queue in one
    // hand-off, and reading holds until the delegate has taken it.
    void frame(const Read& read, const Data& data) {
        const std::shared_ptr<AsioSocket> self = owner.lock();
        if (!self) return;  // let go of: nobody is told anything any more
        std::optional<Value> message = read.framing->didReadData(*self, data, read.tag);
        if (!message || !queue) return;
        hold = kHeld;
        queue->async([socket = owner, delegate = delegate, core = shared_from_this(),
                      message = std::move(message)]() mutable {
            {
                auto sock = socket.lock();
                auto target = delegate.lock();
                if (sock && target && !core->silenced) target->socketDidReadMessage(*sock, *message);
            }
            // Gone before reading resumes, so that a payload's block is back in its pool for the next.
            message.reset();
            if (core->hold.exchange(kFree) == kHeldWithBytes)
                AsioLoop::shared().post([core] { core->pumpReads(); });
        });
    }

    void receive(const std::optional<Read>& waiting) {
        if (receiving) return;
        {
            std::lock_guard lock(mutex);
            if (state != State::Connected) return;
        }
        if (waiting && waiting->kind == Read::Kind::ToLength && !inPlace.active() &&
            waiting->length > buffer.size() && waiting->length - buffer.size() >= kDirectReadAbove) {
            if (!inPlace.start(waiting->length, buffer.data(), buffer.size())) return closeForMemory();
            buffer.consume(buffer.size());
        }
        std::span<std::uint8_t> room;
        if (inPlace.active())
            room = inPlace.prepare();
        else if (waiting || buffer.size() < kReadAhead)
            room = buffer.prepare();
        else
            return;  // nobody reads: the rest waits in the kernel
        if (room.empty()) return closeForMemory();
        receiving = true;
        socket.async_read_some(asio::buffer(room.data(), room.size()),
                               [self = shared_from_this(), toPayload = inPlace.active()](
                                   const asio::error_code& ec, std::size_t n) {
                                   self->receiving = false;
                                   if (ec == asio::error::operation_aborted || self->released) return;
                                   if (toPayload)
                                       self->inPlace.commit(n);
                                   else
                                       self->buffer.commit(n);
                                   if (ec == asio::error::eof)
                                       self->eof = true;
                                   else if (ec)
                                       return self->close(errorFrom(ec));
                                   self->pumpReads();
                               });
    }

    // ---- Writing ----

    void queueWrite(Write write) {
        std::lock_guard lock(mutex);
        if (!isOpen()) return;
        write.serial = nextSerial++;
        writes.push_back(std::move(write));
        if (writeKick) return;
        writeKick = true;
        asio::post(io, [self = shared_from_this()] {
            {
                std::lock_guard inner(self->mutex);
                self->writeKick = false;
            }
            self->pumpWrites();
        });
    }

    void pumpWrites() {
        if (writing) return;
        Write write;
        {
            std::lock_guard lock(mutex);
            if (state != State::Connected || writes.empty()) return;
            write = writes.front();  // stays queued until it is out
        }
        writing = true;
        if (hasTimeout(write.timeout)) {
            timedWrite = write.serial;
            expireAfter(writeTimer, write.timeout);
            writeTimer.async_wait(
                [self = shared_from_this(), serial = write.serial](const asio::error_code& ec) {
                    if (!ec && self->writing && self->timedWrite == serial)
                        self->close(socketError(kWriteTimeoutError, "Write operation timed out"));
                });
        }
        std::array<asio::const_buffer, 2> parts{asio::buffer(write.head.bytes(), write.head.size()),
                                                asio::buffer(write.payload.bytes(), write.payload.size())};
        // The handler holds `write`, and with it both buffers, until the bytes are out.
        // As much of the message as the kernel takes in each send: asio's default completion condition
        // stops every send at 64 KiB, which cost a 1.4 MB frame 22 sends and as many trips through the
        // reactor, and the reading side as many wake-ups.
        const std::size_t total = write.head.size() + write.payload.size();
        asio::async_write(
            socket, parts,
            [total](const asio::error_code& ec, std::size_t done) -> std::size_t {
                return ec ? 0 : total - done;
            },
            [self = shared_from_this(), write](const asio::error_code& ec, std::size_t) {
                self->writing = false;
                self->timedWrite = 0;
                if (ec == asio::error::operation_aborted) return;
                if (ec) return self->close(errorFrom(ec));
                {
                    std::lock_guard lock(self->mutex);
                    if (self->state != State::Connected) return;
                    self->writes.pop_front();
                }
                self->writeTimer.cancel();
                self->notify([tag = write.tag](AsyncSocketDelegate& d, AsyncSocket& s) {
                    d.socketDidWriteData(s, tag);
                });
                self->pumpWrites();
            });
    }
};

std::shared_ptr<AsioSocket> AsioSocket::wrap(const std::shared_ptr<Core>& core) {
    std::shared_ptr<AsioSocket> socket(new AsioSocket(core));
    core->owner = socket;
    return socket;
}

std::shared_ptr<AsioSocket> AsioSocket::make(std::weak_ptr<AsyncSocketDelegate> delegate,
                                             SerialQueuePtr delegateQueue) {
    return wrap(std::make_shared<Core>(std::move(delegate), std::move(delegateQueue)));
}

AsioSocket::~AsioSocket() {
    core_->closeForOwner(false);
}

bool AsioSocket::acceptOnLoopback(std::uint16_t port, Error* error) {
    bool used = false;
    asio::error_code ec;
    AsioLoop::shared().runSync([&] {
        {
            std::lock_guard lock(core_->mutex);
            used = core_->state != Core::State::Idle;
        }
        if (!used) core_->listen(port, ec);
    });
    if (used)
        setError(error, socketError(kBadConfigError,
                                    "Attempting to accept while connected or accepting connections"));
    else if (ec)
        setError(error, errorFrom(ec));
    return !used && !ec;
}

bool AsioSocket::connectToHost(const std::string& host, std::uint16_t port, Error* error) {
    if (host.empty()) {
        setError(error, socketError(kBadParamError, "Invalid host parameter (empty)"));
        return false;
    }
    {
        std::lock_guard lock(core_->mutex);
        if (core_->state != Core::State::Idle) {
            setError(error, socketError(kBadConfigError,
                                        "Attempting to connect while connected or accepting connections"));
            return false;
        }
        core_->state = Core::State::Connecting;
    }
    asio::post(core_->io, [core = core_, host, port] { core->connect(host, port); });
    return true;
}

void AsioSocket::readDataToData(const Data& terminator, double timeout, std::int64_t tag) {
    if (terminator.empty()) return;
    core_->queueRead({Core::Read::Kind::ToData, terminator, 0, timeout, tag});
}

void AsioSocket::readDataToData(const Data& terminator, double timeout, std::size_t maxLength,
                                std::int64_t tag) {
    if (terminator.empty()) return;
    core_->queueRead({Core::Read::Kind::ToData, terminator, 0, timeout, tag, maxLength});
}

void AsioSocket::readDataToLength(std::size_t length, double timeout, std::int64_t tag) {
    if (length == 0) return;
    core_->queueRead({Core::Read::Kind::ToLength, Data(), length, timeout, tag});
}

void AsioSocket::readData(double timeout, std::int64_t tag) {
    core_->queueRead({Core::Read::Kind::Available, Data(), 0, timeout, tag});
}

void AsioSocket::writeData(const Data& head, const Data& payload, double timeout, std::int64_t tag) {
    if (head.empty() && payload.empty()) return;
    core_->queueWrite({head, payload, timeout, tag});
}

bool AsioSocket::setFraming(std::shared_ptr<AsyncSocketFraming> framing) {
    std::lock_guard lock(core_->mutex);
    core_->framing = std::move(framing);
    return true;
}

void AsioSocket::disconnect() {
    core_->closeForOwner(true);
}

std::string AsioSocket::localHost() const {
    std::lock_guard lock(core_->mutex);
    return core_->localHostText;
}

std::uint16_t AsioSocket::localPort() const {
    std::lock_guard lock(core_->mutex);
    return core_->localPortNumber;
}

bool AsioSocket::isConnected() const {
    std::lock_guard lock(core_->mutex);
    return core_->state == Core::State::Connected;
}

}  // namespace ky
