#include "RURedOvarazEda/Platform/Linux/KYAsioSocketCore.h"

#include <array>
#include <chrono>
#include <new>
#include <span>
#include <utility>

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include "RURedOvarazEda/Platform/KYLog.h"
#include "RURedOvarazEda/Platform/Linux/KYAsioSocketError.h"
#include "RURedOvarazEda/Platform/Linux/KYTcpPeerOwner.h"

namespace ky {

namespace {

using asio::ip::tcp;

// An exact-length read that still misses this much is received in place, into a block of its own.
constexpr std::size_t kDirectReadAbove = 64 * 1024;
// With no read queued, the socket reads ahead this far and no further.
constexpr std::size_t kReadAhead = 64 * 1024;
// A payload received in place that misses at most this much is waited for whole (see waitReadable).
constexpr std::size_t kLowWaterAtMost = 16 * 1024 * 1024;
// Turns of one pump before it leaves the other sockets of the asio thread a turn.
constexpr int kReceivesPerPump = 16;
constexpr std::size_t kMaxTerminatorSearch = 16 * 1024 * 1024;
constexpr double kLongestTimeout = 1e9;  // seconds; longer ones mean none

std::chrono::steady_clock::time_point after(double seconds) {
    return std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                  std::chrono::duration<double>(seconds));
}

bool hasTimeout(double seconds) {
    return seconds >= 0 && seconds < kLongestTimeout;
}

// A read's `n` bytes as its Data; when they cannot be had in memory they are dropped with one line, and
// the read completes with no bytes.
Data orDropped(Data data, std::size_t n) {
    if (data.empty()) KYLog("No memory for a read of %lu bytes, dropped", n);
    return data;
}

}  // namespace

// The disconnect callback holds its socket until it has run: the socket is closed already, so that
// holds no connection open, and an owner may disconnect and let go at once and still hear of it.
void AsioSocket::Core::notifyDisconnect(std::optional<Error> error) {
    if (!queue) return;
    queue->async([held = owner.lock(), delegate = delegate, error = std::move(error)] {
        auto target = delegate.lock();
        if (held && target) target->socketDidDisconnect(*held, error);
    });
}

// ---- Closing ----

// Marks the socket closed, so that no read or write is served any more; the state it was in (Idle or
// Closed: there was nothing to close). Any thread.
AsioSocket::Core::State AsioSocket::Core::markClosed(bool silence) {
    MutexLock lock(mutex);
    State was = locked.state;
    if (was == State::Idle || was == State::Closed) return was;
    locked.state = State::Closed;
    if (silence) silenced = true;
    locked.reads.clear();
    locked.writes.clear();
    locked.localHostText.clear();
    locked.localPortNumber = 0;
    locked.descriptor = -1;
    return was;
}

// Lets the descriptors and the buffers go, once marked closed. The asio thread's.
void AsioSocket::Core::release() {
    onLoop.released = true;
    asio::error_code ignored;
    onLoop.socket.close(ignored);
    onLoop.acceptor.close(ignored);
    onLoop.resolver.cancel();
    onLoop.readTimer.cancel();
    onLoop.writeTimer.cancel();
    onLoop.acceptRetry.cancel();
    onLoop.buffer.clear();
    onLoop.inPlace.clear();
}

// The connection failed, timed out or was ended by the peer. The asio thread's. A framed message still
// held goes to the delegate queue first: whoever sees the socket closed finds it queued already.
void AsioSocket::Core::close(Error error) {
    handOff();
    State was = markClosed(false);
    if (was == State::Idle || was == State::Closed) return;
    release();
    notifyDisconnect(std::move(error));
}

// The owner disconnects (`tell`) or lets go. A listener frees its port before this returns; a
// connection's descriptor is closed on the asio thread, without waiting for it. Any thread.
void AsioSocket::Core::closeForOwner(bool tell) {
    State was = markClosed(true);
    if (was == State::Idle || was == State::Closed) return;
    if (was == State::Listening)
        AsioLoop::shared().runSync([this] { release(); });
    else
        AsioLoop::shared().post([self = shared_from_this()] { self->release(); });
    if (tell) notifyDisconnect(std::nullopt);
}

void AsioSocket::Core::closeForMemory() {
    close(asioSocketError(AsioSocketErrorCode::NoMemory, "No memory for a read of that length"));
}

// ---- Listening ----

void AsioSocket::Core::listen(std::uint16_t port, asio::error_code& ec) {
    tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
    onLoop.acceptor.open(endpoint.protocol(), ec);
    if (!ec) onLoop.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) onLoop.acceptor.bind(endpoint, ec);
    if (!ec) onLoop.acceptor.listen(asio::socket_base::max_listen_connections, ec);
    tcp::endpoint local;
    if (!ec) local = onLoop.acceptor.local_endpoint(ec);
    if (ec) {
        asio::error_code ignored;
        onLoop.acceptor.close(ignored);
        return;
    }
    {
        MutexLock lock(mutex);
        locked.state = State::Listening;
        locked.localHostText = local.address().to_string();
        locked.localPortNumber = local.port();
    }
    accept();
}

void AsioSocket::Core::accept() {
    onLoop.acceptor.async_accept([self = shared_from_this()](const asio::error_code& ec, tcp::socket peer) {
        if (ec == asio::error::operation_aborted) return;
        {
            MutexLock lock(self->mutex);
            if (self->locked.state != State::Listening) return;
        }
        if (ec) {  // out of descriptors, say: try again shortly rather than spin
            self->onLoop.acceptRetry.expires_after(std::chrono::milliseconds(50));
            self->onLoop.acceptRetry.async_wait([self](const asio::error_code& waited) {
                if (!waited) self->accept();
            });
            return;
        }
        std::shared_ptr<Core> child;
        std::shared_ptr<AsioSocket> accepted;
        try {
            child = std::make_shared<Core>(self->delegate, self->queue);
            accepted = wrap(child);
        } catch (const std::bad_alloc&) {
            // The peer is closed as it goes, and the listener goes on.
            KYLog("No memory for an accepted connection, closed");
            return self->accept();
        }
        child->onLoop.socket = std::move(peer);
        child->becomeConnected();  // a fresh socket: nobody can have closed it yet
        child->pumpReads();
        self->handOver(std::move(accepted));
    });
}

// The next accept waits until the delegate has heard of this one: a flood of connections then waits
// in the kernel's backlog, not in the delegate queue ahead of the reads of the connections it holds.
void AsioSocket::Core::handOver(std::shared_ptr<AsioSocket> accepted) {
    if (!queue) return;
    queue->async([self = shared_from_this(), accepted = std::move(accepted)] {
        auto listener = self->owner.lock();
        auto target = self->delegate.lock();
        if (listener && target && !self->silenced) target->socketDidAcceptNewSocket(*listener, accepted);
        AsioLoop::shared().post([self] { self->accept(); });
    });
}

// ---- Connecting ----

void AsioSocket::Core::connect(const std::string& host, std::uint16_t port) {
    {
        MutexLock lock(mutex);
        if (locked.state != State::Connecting) return;
    }
    auto done = [self = shared_from_this()](const asio::error_code& ec) { self->connected(ec); };
    asio::error_code notLiteral;
    asio::ip::address address = asio::ip::make_address(host, notLiteral);
    if (!notLiteral) {
        onLoop.socket.async_connect(tcp::endpoint(address, port), done);
        return;
    }
    onLoop.resolver.async_resolve(
        host, std::to_string(port),
        [self = shared_from_this(), done](const asio::error_code& ec, tcp::resolver::results_type found) {
            if (ec) return self->connected(ec);
            asio::async_connect(self->onLoop.socket, found,
                                [done](const asio::error_code& e, const tcp::endpoint&) { done(e); });
        });
}

void AsioSocket::Core::connected(const asio::error_code& ec) {
    if (ec == asio::error::operation_aborted) return;
    bool peerChecked = false;
    {
        MutexLock lock(mutex);
        if (locked.state != State::Connecting) return;
        peerChecked = locked.peerChecked;
    }
    if (ec) return close(asioSocketError(ec));
    // Still connecting: the writes queued wait, and none goes out to a peer refused here.
    if (peerChecked)
        if (std::optional<Error> refusal = peerRefusal()) return close(std::move(*refusal));
    if (!becomeConnected()) return;
    asio::error_code ignored;
    tcp::endpoint remote = onLoop.socket.remote_endpoint(ignored);
    notify([host = remote.address().to_string(), port = remote.port()](
               AsyncSocketDelegate& d, AsyncSocket& s) { d.socketDidConnectToHost(s, host, port); });
    pumpWrites();
    pumpReads();
}

// Why the connection just set up goes no further: its far end is not this user's, or nobody can tell
// whose it is. Nothing when it is this user's.
std::optional<Error> AsioSocket::Core::peerRefusal() {
    asio::error_code localError, remoteError;
    const tcp::endpoint local = onLoop.socket.local_endpoint(localError);
    const tcp::endpoint remote = onLoop.socket.remote_endpoint(remoteError);
    const std::optional<uid_t> peerOwner =
        localError || remoteError ? std::nullopt : tcpPeerOwner(local, remote);
    if (peerOwner == ::geteuid()) return std::nullopt;
    Error refusal = peerCheckError(peerOwner);
    KYLog("Refused the peer at %s:%u: %@", remote.address().to_string().c_str(),
          static_cast<unsigned>(remote.port()), refusal);
    return refusal;
}

// False when the owner closed the socket meanwhile.
bool AsioSocket::Core::becomeConnected() {
    asio::error_code ignored;
    // Each message goes out in one gather write, so Nagle's delay would only hold back its tail.
    onLoop.socket.set_option(tcp::no_delay(true), ignored);
    // Receives ask the system without waiting; the socket waits for bytes through asio's reactor.
    onLoop.socket.non_blocking(true, ignored);
    tcp::endpoint local = onLoop.socket.local_endpoint(ignored);
    MutexLock lock(mutex);
    if (locked.state == State::Closed) return false;
    locked.state = State::Connected;
    locked.localHostText = local.address().to_string();
    locked.localPortNumber = local.port();
    locked.descriptor = onLoop.socket.native_handle();
    return true;
}

// ---- Reading ----

void AsioSocket::Core::queueRead(Read read) {
    MutexLock lock(mutex);
    if (!isOpen()) return;
    read.serial = locked.nextSerial++;
    read.framing = locked.framing;
    locked.reads.push_back(std::move(read));
    // Queued by a framing, from within the pump: the pump serves it next, without a post.
    if (locked.readKick || (AsioLoop::shared().isCurrent() && onLoop.pumping)) return;
    locked.readKick = true;
    asio::post(io, [self = shared_from_this()] {
        {
            MutexLock inner(self->mutex);
            self->locked.readKick = false;
        }
        self->pumpReads();
    });
}

std::optional<AsioSocket::Core::Read> AsioSocket::Core::currentRead() {
    MutexLock lock(mutex);
    if (locked.state != State::Connected || locked.reads.empty()) return std::nullopt;
    return locked.reads.front();
}

// The read's deadline is kept here, and one timer wait is kept outstanding for the reads in turn: a
// wait due no later than the new deadline is left as it is and re-armed for the rest when it fires, so
// that a steady stream of reads costs the system no timer update per read.
void AsioSocket::Core::armReadTimer(const Read& read) {
    if (read.serial == onLoop.timedRead) return;
    onLoop.timedRead = read.serial;
    onLoop.readDeadline.reset();
    if (!hasTimeout(read.timeout)) return;  // a wait outstanding finds no deadline and lapses
    const std::chrono::steady_clock::time_point deadline = after(read.timeout);
    onLoop.readDeadline = deadline;
    if (onLoop.readTimerWaiting && onLoop.readTimer.expiry() <= deadline) return;
    waitForReadDeadline(deadline);
}

void AsioSocket::Core::waitForReadDeadline(std::chrono::steady_clock::time_point deadline) {
    onLoop.readTimer.expires_at(deadline);  // a wait outstanding ends as aborted
    onLoop.readTimerWaiting = true;
    onLoop.readTimer.async_wait([self = shared_from_this()](const asio::error_code& ec) {
        if (ec) return;  // re-armed (another wait is outstanding) or released
        self->onLoop.readTimerWaiting = false;
        self->readTimerFired();
    });
}

// Closes the socket when the read that was timed last is still the current one and its deadline has
// passed; waits for the rest when it has not.
void AsioSocket::Core::readTimerFired() {
    if (!onLoop.readDeadline) return;
    std::optional<Read> current = currentRead();
    if (!current || current->serial != onLoop.timedRead) return;  // done: the next one served is timed anew
    if (std::chrono::steady_clock::now() < *onLoop.readDeadline)
        return waitForReadDeadline(*onLoop.readDeadline);
    close(asioSocketError(AsioSocketErrorCode::ReadTimeout, "Read operation timed out"));
}

// The bytes that complete `read`, if they have arrived. Closes the socket (and sets `failed`) for a
// terminator that cannot be found within bounds.
std::optional<Data> AsioSocket::Core::complete(const Read& read, bool& failed) {
    switch (read.kind) {
        case Read::Kind::ToData: {
            std::string_view term = read.terminator.view();
            std::size_t from = onLoop.scanned >= term.size() ? onLoop.scanned - (term.size() - 1) : 0;
            // A bounded read looks only at its first maxLength bytes, and ends with them when no
            // terminator ends there.
            std::string_view window = onLoop.buffer.view();
            if (read.maxLength) window = window.substr(0, read.maxLength);
            std::size_t at = window.find(term, from);
            if (at == std::string_view::npos) {
                if (read.maxLength && onLoop.buffer.size() >= read.maxLength) return take(read.maxLength);
                onLoop.scanned = window.size();
                if (onLoop.buffer.size() > kMaxTerminatorSearch) {
                    failed = true;
                    close(asioSocketError(AsioSocketErrorCode::ReadMaxedOut,
                                          "Read operation reached set maximum length"));
                }
                return std::nullopt;
            }
            return take(at + term.size());
        }
        case Read::Kind::ToLength:
            if (onLoop.inPlace.active()) {
                if (!onLoop.inPlace.complete()) return std::nullopt;
                return orDropped(onLoop.inPlace.take(), read.length);
            }
            if (onLoop.buffer.size() < read.length) return std::nullopt;
            return take(read.length);
        case Read::Kind::Available:
            if (onLoop.buffer.empty()) return std::nullopt;
            return take(onLoop.buffer.size());
    }
    return std::nullopt;
}

// The first `n` received bytes, consumed, as the read's own Data; the reads after it find the stream in
// step also when the Data could not be had.
Data AsioSocket::Core::take(std::size_t n) {
    Data data = orDropped(Data::copy(onLoop.buffer.data(), n), n);
    onLoop.buffer.consume(n);
    onLoop.scanned = 0;
    return data;
}

// Serves the reads and receives in turns, for as long as bytes come.
void AsioSocket::Core::pumpReads() {
    onLoop.pumping = true;
    bool drained = false;
    for (int turn = 1; serveReads(drained); ++turn)
        if (turn == kReceivesPerPump) {
            asio::post(io, [self = shared_from_this()] { self->pumpReads(); });
            break;
        }
    onLoop.pumping = false;
    handOff();
}

// Completes what the received bytes allow, then receives once when a read waits or read-ahead room is
// left; true when that brought bytes to serve.
bool AsioSocket::Core::serveReads(bool& drained) {
    while (std::optional<Read> read = servedRead()) {
        armReadTimer(*read);
        bool failed = false;
        std::optional<Data> data = complete(*read, failed);
        if (failed) return false;
        if (!data) break;
        {
            MutexLock lock(mutex);
            if (locked.state != State::Connected) return false;
            locked.reads.pop_front();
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
    if (onLoop.eof) {
        // The peer is done: what was received can still be read, then the connection ends.
        if (onLoop.buffer.empty() || waiting)
            close(asioSocketError(AsioSocketErrorCode::Closed, "Socket closed by remote peer"));
        return false;
    }
    return receive(waiting, drained);
}

// The read to serve now: none while a framed message waits for the delegate.
std::optional<AsioSocket::Core::Read> AsioSocket::Core::servedRead() {
    int now = hold.load();
    if (now == kHeld && !onLoop.buffer.empty()) hold.compare_exchange_strong(now, kHeldWithBytes);
    return now == kFree ? currentRead() : std::nullopt;  // `now` is kFree if the hold ended meanwhile
}

// Completes `read` through its framing, here. A message it makes goes to the delegate at once, on this
// thread as a closure of the delegate queue, when that queue is idle: no thread switch, and the pump
// goes on once the delegate has returned. Otherwise it goes to the queue in one hand-off, and reading
// holds until the delegate has taken it.
void AsioSocket::Core::frame(const Read& read, const Data& data) {
    const std::shared_ptr<AsioSocket> self = owner.lock();
    if (!self) return;  // let go of: nobody is told anything any more
    std::optional<Value> message = read.framing->didReadData(*self, data, read.tag);
    if (!message || !queue) return;
    // The message, and with it a payload's block, goes as this returns, before reading resumes.
    if (queue->runIfIdle([&] { tell(*self, *message); })) return;
    hold = kHeld;
    onLoop.framed = deliver(std::move(*message));
}

void AsioSocket::Core::tell(AsyncSocket& sock, const Value& message) {
    auto target = delegate.lock();
    if (target && !silenced) target->socketDidReadMessage(sock, message);
}

// The delegate queue's closure for a framed message it could not take at once: it tells the delegate,
// then ends the hold on reading.
std::function<void()> AsioSocket::Core::deliver(Value message) {
    return [weakSocket = owner, core = shared_from_this(),
            message = std::optional<Value>(std::move(message))]() mutable {
        if (auto sock = weakSocket.lock()) core->tell(*sock, *message);
        // Gone before reading resumes, so that a payload's block is back in its pool for the next.
        message.reset();
        if (core->hold.exchange(kFree) == kHeldWithBytes)
            AsioLoop::shared().post([core] { core->pumpReads(); });
    };
}

// Hands a framed message the idle-queue path could not deliver to the delegate queue. The pump does so
// as the last thing before the asio thread waits, so that a delegate queue sharing its core runs at once
// instead of after the pump's receive and re-arming; a close hands it first, so that the message still
// comes before the disconnect.
void AsioSocket::Core::handOff() {
    if (onLoop.framed) queue->async(std::exchange(onLoop.framed, nullptr));
}

// Receives what the system holds, without waiting: straight into the read's own block when it is an
// exact-length read that misses kDirectReadAbove or more. Once a receive took less than its room, the
// system has nothing more for now (`drained`), and the socket waits until it is readable instead of
// asking again, which would only find nothing. True when bytes (or the peer's end) arrived.
bool AsioSocket::Core::receive(const std::optional<Read>& waiting, bool& drained) {
    if (onLoop.waitingReadable) return false;  // its completion pumps
    {
        MutexLock lock(mutex);
        if (locked.state != State::Connected) return false;
    }
    if (waiting && waiting->kind == Read::Kind::ToLength && !onLoop.inPlace.active() &&
        waiting->length > onLoop.buffer.size() &&
        waiting->length - onLoop.buffer.size() >= kDirectReadAbove) {
        if (!onLoop.inPlace.start(waiting->length, onLoop.buffer.data(), onLoop.buffer.size())) {
            closeForMemory();
            return false;
        }
        onLoop.buffer.consume(onLoop.buffer.size());
    }
    const bool toPayload = onLoop.inPlace.active();
    // Nobody reads and the read-ahead is full: the rest waits in the system.
    if (!toPayload && !waiting && onLoop.buffer.size() >= kReadAhead) return false;
    if (drained) {
        waitReadable();
        return false;
    }
    std::span<std::uint8_t> room = toPayload ? onLoop.inPlace.prepare() : onLoop.buffer.prepare();
    if (room.empty()) {
        closeForMemory();
        return false;
    }
    asio::error_code ec;
    const std::size_t n = onLoop.socket.read_some(asio::buffer(room.data(), room.size()), ec);
    if (toPayload)
        onLoop.inPlace.commit(n);
    else
        onLoop.buffer.commit(n);
    if (ec == asio::error::would_block) {
        waitReadable();
        return false;
    }
    if (ec == asio::error::eof)
        onLoop.eof = true;
    else if (ec) {
        close(asioSocketError(ec));
        return false;
    }
    drained = n < room.size();
    return true;
}

// A payload received in place wakes the socket once the rest of it has arrived, rather than at every
// piece the system passes on: the system wakes it sooner when its buffer fills or the peer ends. A
// payload that misses more than kLowWaterAtMost is taken as it comes, so that the bytes a slow peer
// sends are in the block, not left in the system.
void AsioSocket::Core::waitReadable() {
    const std::size_t missing = onLoop.inPlace.active() ? onLoop.inPlace.missing() : 0;
    const int lowWater = missing <= kLowWaterAtMost ? static_cast<int>(std::max<std::size_t>(missing, 1)) : 1;
    if (lowWater != onLoop.lowWater) {
        asio::error_code ec;
        onLoop.socket.set_option(asio::socket_base::receive_low_watermark(lowWater), ec);
        onLoop.lowWater = ec ? 0 : lowWater;  // unknown after a failure: set again next time
    }
    onLoop.waitingReadable = true;
    onLoop.socket.async_wait(tcp::socket::wait_read, [self = shared_from_this()](const asio::error_code& ec) {
        self->onLoop.waitingReadable = false;
        // Any other error is the next receive's to meet.
        if (ec == asio::error::operation_aborted || self->onLoop.released) return;
        self->pumpReads();
    });
}

// ---- Writing ----

void AsioSocket::Core::queueWrite(Write write) {
    {
        MutexLock lock(mutex);
        if (!isOpen()) return;
        write.serial = locked.nextSerial++;
        // Nothing queued or under way: what the system takes at once goes out from here, and a write it
        // takes whole costs the asio thread no wake-up.
        if (locked.state == State::Connected && !locked.writesPumped && locked.writes.empty())
            write.sent = sendNow(write);
        if (write.sent < write.size()) {
            locked.writes.push_back(std::move(write));
            if (locked.writesPumped) return;
            locked.writesPumped = true;
            asio::post(io, [self = shared_from_this()] { self->pumpWrites(); });
            return;
        }
        ++writesOut;  // still connected, under the lock: the count stops when the socket closes
    }
    told(write.tag);
}

// The bytes of `write` the system takes without waiting; 0 on any error, which the asio thread then
// meets itself when it writes. Under the lock, so that the descriptor stays open.
std::size_t AsioSocket::Core::sendNow(const Write& write) {
    iovec parts[2] = {{const_cast<std::uint8_t*>(write.head.bytes()), write.head.size()},
                      {const_cast<std::uint8_t*>(write.payload.bytes()), write.payload.size()}};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = 2;
    const ssize_t n = ::sendmsg(locked.descriptor, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
}

// A write went out whole and was counted: the delegate hears of it unless the owner only counts.
void AsioSocket::Core::told(std::int64_t tag) {
    if (!writesOnlyCounted)
        notify([tag](AsyncSocketDelegate& d, AsyncSocket& s) { d.socketDidWriteData(s, tag); });
}

void AsioSocket::Core::pumpWrites() {
    if (onLoop.writing) return;  // its completion pumps again
    Write write;
    {
        MutexLock lock(mutex);
        // Nothing to write: the next write queued posts a pump. While connecting, connected() pumps.
        locked.writesPumped = locked.state == State::Connected && !locked.writes.empty();
        if (!locked.writesPumped) return;
        write = locked.writes.front();  // stays queued until it is out
    }
    onLoop.writing = true;
    if (hasTimeout(write.timeout)) {
        onLoop.timedWrite = write.serial;
        onLoop.writeTimer.expires_at(after(write.timeout));
        onLoop.writeTimer.async_wait([self = shared_from_this(),
                                      serial = write.serial](const asio::error_code& ec) {
            if (!ec && self->onLoop.writing && self->onLoop.timedWrite == serial)
                self->close(asioSocketError(AsioSocketErrorCode::WriteTimeout, "Write operation timed out"));
        });
    }
    // Past what the writing thread sent already.
    const std::size_t headSent = std::min(write.sent, write.head.size());
    const std::size_t payloadSent = write.sent - headSent;
    std::array<asio::const_buffer, 2> parts{
        asio::buffer(write.head.bytes() + headSent, write.head.size() - headSent),
        asio::buffer(write.payload.bytes() + payloadSent, write.payload.size() - payloadSent)};
    // The handler holds `write`, and with it both buffers, until the bytes are out.
    // As much of the message as the kernel takes in each send: asio's default completion condition
    // stops every send at 64 KiB, which cost a 1.4 MB frame 22 sends and as many trips through the
    // reactor, and the reading side as many wake-ups.
    const std::size_t total = write.size() - write.sent;
    asio::async_write(
        onLoop.socket, parts,
        [total](const asio::error_code& ec, std::size_t done) -> std::size_t {
            return ec ? 0 : total - done;
        },
        [self = shared_from_this(), write](const asio::error_code& ec, std::size_t) {
            self->onLoop.writing = false;
            self->onLoop.timedWrite = 0;
            if (ec == asio::error::operation_aborted) return;
            if (ec) return self->close(asioSocketError(ec));
            {
                MutexLock lock(self->mutex);
                if (self->locked.state != State::Connected) return;
                self->locked.writes.pop_front();
                ++self->writesOut;
            }
            self->onLoop.writeTimer.cancel();
            self->told(write.tag);
            self->pumpWrites();
        });
}

}  // namespace ky
