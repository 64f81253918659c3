#include "Platform/Linux/KYAsioSocket.h"

#include "Platform/Linux/KYRunAndWait.h"

#include <pthread.h>

// ThreadSanitizer cannot follow asio's fences around handler calls; every handler also passes through
// asio's mutex-guarded queues, which it does follow, so its builds go without the fences.
#if defined(__SANITIZE_THREAD__)
#define ASIO_DISABLE_FENCED_BLOCK
#endif

#include <array>
#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace ky {

namespace {

using asio::ip::tcp;

constexpr std::size_t kChunk = 64 * 1024;
// An exact-length read that still misses this much is received straight into its own bytes.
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

// The process's asio thread. The loop itself is never destroyed, since sockets may still be closed by
// other statics' destructors; it stops at exit, before asio's own statics go, and from then on work
// meant for it runs on the caller's thread, there being no other left to race with.
class IoLoop {
public:
    static IoLoop& shared() {
        static IoLoop* loop = [] {
            // Made before the loop, asio's error categories are destroyed after it has stopped.
            (void)asio::system_category();
            (void)asio::error::get_misc_category();
            (void)asio::error::get_netdb_category();
            (void)asio::error::get_addrinfo_category();
            return new IoLoop;
        }();
        static StopAtExit stopAtExit{*loop};
        return *loop;
    }
    asio::io_context& context() { return context_; }
    bool isCurrent() const { return std::this_thread::get_id() == threadId_; }

    // Runs `work` on the asio thread and waits for it; inline when already there, or once stopped.
    template <typename F>
    void runSync(F&& work) {
        if (isCurrent() || stopped_.load()) {
            work();
            return;
        }
        runAndWait([this](auto&& closure) { asio::post(context_, std::forward<decltype(closure)>(closure)); },
                   work);
    }

private:
    struct StopAtExit {
        IoLoop& loop;
        ~StopAtExit() { loop.stop(); }
    };

    IoLoop()
        : guard_(asio::make_work_guard(context_)),
          thread_([this] {
              pthread_setname_np(pthread_self(), "ky.asio");
              context_.run();
          }),
          threadId_(thread_.get_id()) {}

    void stop() {
        guard_.reset();
        context_.stop();
        if (isCurrent()) return;  // exit called from a handler: the thread ends with the process
        thread_.join();
        stopped_ = true;
    }

    asio::io_context context_{1};
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::thread thread_;
    const std::thread::id threadId_;
    std::atomic<bool> stopped_{false};
};

// Received bytes not yet handed to a read. Between prepare() and commit() a receive may be writing
// behind the end, so the bytes stay where they are until it is committed.
class ReadBuffer {
public:
    const std::uint8_t* data() const { return bytes_.data() + begin_; }
    std::size_t size() const { return end_ - begin_; }
    bool empty() const { return begin_ == end_; }
    std::string_view view() const { return {reinterpret_cast<const char*>(data()), size()}; }

    void consume(std::size_t n) {
        begin_ += n;
        if (begin_ == end_ && !filling_) {
            begin_ = end_ = 0;
            if (bytes_.size() > 4 * kChunk) bytes_ = {};  // a long line is not kept around
        }
    }
    /// Room for at least `want` more bytes at the end, to be filled and then committed.
    asio::mutable_buffer prepare(std::size_t want) {
        if (bytes_.size() - end_ < want && begin_ > 0) {
            std::memmove(bytes_.data(), data(), size());
            end_ -= begin_;
            begin_ = 0;
        }
        if (bytes_.size() - end_ < want) bytes_.resize(end_ + want);
        filling_ = true;
        return asio::buffer(bytes_.data() + end_, bytes_.size() - end_);
    }
    void commit(std::size_t n) {
        end_ += n;
        filling_ = false;
        consume(0);
    }
    /// Only once no receive can write any more (the socket is closed).
    void clear() {
        bytes_ = {};
        begin_ = end_ = 0;
        filling_ = false;
    }

private:
    std::vector<std::uint8_t> bytes_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    bool filling_ = false;
};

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

    asio::io_context& io = IoLoop::shared().context();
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
    std::string localHostText;
    std::uint16_t localPortNumber = 0;

    // The asio thread's alone.
    tcp::socket socket{io};
    tcp::acceptor acceptor{io};
    tcp::resolver resolver{io};
    asio::steady_timer readTimer{io};
    asio::steady_timer writeTimer{io};
    asio::steady_timer acceptRetry{io};
    ReadBuffer buffer;
    bool receiving = false;
    bool writing = false;
    bool eof = false;
    std::size_t scanned = 0;  // bytes of `buffer` already searched for the current read's terminator
    Data direct;              // the current exact-length read, being received in place
    std::uint8_t* directBytes = nullptr;
    std::size_t directFilled = 0;
    std::uint64_t timedRead = 0;
    std::uint64_t timedWrite = 0;

    bool isOpen() const { return state == State::Connecting || state == State::Connected; }

    // Queues a delegate callback; it is skipped when the delegate is gone by then, and when the socket's
    // last reference is gone, unless `holdSocket` keeps the socket alive until the callback has run.
    template <typename F>
    void notify(F&& call, bool holdSocket = false) {
        if (!queue) return;
        queue->async([socket = owner, held = holdSocket ? owner.lock() : nullptr, delegate = delegate,
                      call = std::forward<F>(call)] {
            auto self = held ? held : socket.lock();
            auto target = delegate.lock();
            if (self && target) call(*target, *self);
        });
    }

    // ---- Closing ----

    void close(std::optional<Error> error, bool tellDelegate) {
        {
            std::lock_guard lock(mutex);
            if (state == State::Idle || state == State::Closed) return;
            state = State::Closed;
            reads.clear();
            writes.clear();
            localHostText.clear();
            localPortNumber = 0;
        }
        asio::error_code ignored;
        socket.close(ignored);
        acceptor.close(ignored);
        resolver.cancel();
        readTimer.cancel();
        writeTimer.cancel();
        acceptRetry.cancel();
        buffer.clear();
        direct = Data();
        directBytes = nullptr;
        // The socket is closed already, so holding it until the callback has run holds no connection
        // open: an owner may disconnect and let go at once and its delegate still hears of it.
        if (tellDelegate)
            notify([error = std::move(error)](AsyncSocketDelegate& d,
                                              AsyncSocket& s) { d.socketDidDisconnect(s, error); },
                   true);
    }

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
            child->becomeConnected();
            self->notify([accepted](AsyncSocketDelegate& d, AsyncSocket& listener) {
                d.socketDidAcceptNewSocket(listener, accepted);
            });
            child->pumpReads();
            self->accept();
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
        if (ec) return close(errorFrom(ec), true);
        becomeConnected();
        asio::error_code ignored;
        tcp::endpoint remote = socket.remote_endpoint(ignored);
        notify([host = remote.address().to_string(), port = remote.port()](
                   AsyncSocketDelegate& d, AsyncSocket& s) { d.socketDidConnectToHost(s, host, port); });
        pumpWrites();
        pumpReads();
    }

    void becomeConnected() {
        asio::error_code ignored;
        // Each message goes out in one gather write, so Nagle's delay would only hold back its tail.
        socket.set_option(tcp::no_delay(true), ignored);
        tcp::endpoint local = socket.local_endpoint(ignored);
        std::lock_guard lock(mutex);
        state = State::Connected;
        localHostText = local.address().to_string();
        localPortNumber = local.port();
    }

    // ---- Reading ----

    void queueRead(Read read) {
        std::lock_guard lock(mutex);
        if (!isOpen()) return;
        read.serial = nextSerial++;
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
                self->close(socketError(kReadTimeoutError, "Read operation timed out"), true);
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
                        close(socketError(kReadMaxedOutError, "Read operation reached set maximum length"),
                              true);
                    }
                    return std::nullopt;
                }
                return take(at + term.size());
            }
            case Read::Kind::ToLength:
                if (directBytes) {
                    if (directFilled < read.length) return std::nullopt;
                    directBytes = nullptr;
                    return std::exchange(direct, Data());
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
        while (std::optional<Read> read = currentRead()) {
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
            notify([data = std::move(*data), tag = read->tag](AsyncSocketDelegate& d, AsyncSocket& s) {
                d.socketDidReadData(s, data, tag);
            });
        }
        std::optional<Read> waiting = currentRead();
        if (eof) {
            // The peer is done: what was received can still be read, then the connection ends.
            if (buffer.empty() || waiting)
                close(socketError(kClosedError, "Socket closed by remote peer"), true);
            return;
        }
        receive(waiting);
    }

    void receive(const std::optional<Read>& waiting) {
        if (receiving) return;
        {
            std::lock_guard lock(mutex);
            if (state != State::Connected) return;
        }
        if (waiting && waiting->kind == Read::Kind::ToLength && !directBytes &&
            waiting->length > buffer.size() && waiting->length - buffer.size() >= kDirectReadAbove) {
            try {
                direct = Data::allocate(waiting->length, &directBytes);
            } catch (const std::bad_alloc&) {
                return close(socketError(kNoMemoryError, "No memory for a read of that length"), true);
            }
            std::memcpy(directBytes, buffer.data(), buffer.size());
            directFilled = buffer.size();
            buffer.consume(buffer.size());
        }
        asio::mutable_buffer into;
        if (directBytes)
            into = asio::buffer(directBytes + directFilled, waiting->length - directFilled);
        else if (waiting || buffer.size() < kReadAhead)
            into = buffer.prepare(kChunk);
        else
            return;  // nobody reads: the rest waits in the kernel
        receiving = true;
        socket.async_read_some(into, [self = shared_from_this(), toDirect = directBytes != nullptr](
                                         const asio::error_code& ec, std::size_t n) {
            self->receiving = false;
            if (ec == asio::error::operation_aborted) return;
            if (toDirect)
                self->directFilled += n;
            else
                self->buffer.commit(n);
            if (ec == asio::error::eof)
                self->eof = true;
            else if (ec)
                return self->close(errorFrom(ec), true);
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
                        self->close(socketError(kWriteTimeoutError, "Write operation timed out"), true);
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
                if (ec) return self->close(errorFrom(ec), true);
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
    IoLoop::shared().runSync([&] { core_->close(std::nullopt, false); });
}

bool AsioSocket::acceptOnLoopback(std::uint16_t port, Error* error) {
    bool used = false;
    asio::error_code ec;
    IoLoop::shared().runSync([&] {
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

void AsioSocket::disconnect() {
    IoLoop::shared().runSync([&] { core_->close(std::nullopt, true); });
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
