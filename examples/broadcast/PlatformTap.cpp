/*
 * Decorates a copy of the current platform and installs it for the tap's lifetime. Each socket the
 * library asks for becomes a CountingSocket around a real one, with a DelegateProxy as the real
 * one's delegate: calls go down through the socket, callbacks come back up through the proxy, and
 * both update the counters in the shared State. The socket queues a note of each write, and each
 * completion takes the oldest note off. A notification observer and the connect callback record
 * the handshake's times. The tap's getters read State, and reach the newest socket through a weak
 * pointer.
 */
#include "PlatformTap.h"

#include <deque>
#include <mutex>
#include <string_view>

#include "RURedOvarazEda/Link/KYScreenShareNotifications.h"

namespace ky::demo {

namespace {

constexpr std::string_view kFrameRateDropLine = "drop frame by framerate setting";

// The handshake's times in media clock seconds; 0 until it happens.
struct Handshake {
    std::atomic<double> hostAnsweredAt{0};
    std::atomic<double> connectedAt{0};

    // The exchange succeeds only while the value is still 0, so a second host signal or a
    // reconnect leaves the first time in place, whichever thread comes first.
    static void noteFirst(std::atomic<double>& at) {
        double none = 0;
        at.compare_exchange_strong(none, Platform::current().clock().now());
    }
    static std::optional<double> read(const std::atomic<double>& at) {
        const double t = at.load();
        return t > 0 ? std::optional<double>(t) : std::nullopt;
    }
};

class CountingLogSink final : public LogSink {
public:
    CountingLogSink(std::shared_ptr<LogSink> inner, LibraryCounters& counters)
        : inner_(std::move(inner)), counters_(counters) {}
    void write(std::string_view line) override {
        // The whole line has to match; a line that merely contains this text is printed like any
        // other.
        if (line == kFrameRateDropLine) {
            counters_.framesDroppedByFrameRate.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        inner_->write(line);
    }

private:
    std::shared_ptr<LogSink> inner_;
    LibraryCounters& counters_;
};

class AllowanceMemory final : public ProcessMemory {
public:
    AllowanceMemory(std::shared_ptr<ProcessMemory> inner, std::int64_t allowance)
        : inner_(std::move(inner)), allowance_(allowance) {}
    std::int64_t residentBytes() override {
        const std::int64_t resident = inner_->residentBytes();
        // The comparison keeps the result from going negative: an allowance above the resident
        // size gives 0.
        return resident > allowance_ ? resident - allowance_ : 0;
    }

private:
    std::shared_ptr<ProcessMemory> inner_;
    std::int64_t allowance_;
};

class CountingSocket;

// Stands between a real socket and the library's delegate, so the delegate sees the counting socket
// (the object it made) in every callback, and completed writes are counted on the way.
class DelegateProxy final : public AsyncSocketDelegate {
public:
    DelegateProxy(std::weak_ptr<AsyncSocketDelegate> target) : target_(std::move(target)) {}
    // Set after construction, because the socket needs the proxy in its own constructor. It is
    // weak because the socket owns the proxy; a strong pointer here would keep both alive for
    // good.
    std::weak_ptr<CountingSocket> socket;

    void socketDidAcceptNewSocket(AsyncSocket&, const AsyncSocketPtr& newSocket) override;
    void socketDidConnectToHost(AsyncSocket&, const std::string& host, std::uint16_t port) override;
    void socketDidDisconnect(AsyncSocket&, const std::optional<Error>& error) override;
    void socketDidReadData(AsyncSocket&, const Data& data, std::int64_t tag) override;
    void socketDidWriteData(AsyncSocket&, std::int64_t tag) override;

private:
    std::weak_ptr<AsyncSocketDelegate> target_;
};

class CountingSocket final : public AsyncSocket {
public:
    CountingSocket(LibraryCounters& counters, Handshake& handshake, std::shared_ptr<DelegateProxy> proxy)
        : counters_(counters), handshake_(handshake), proxy_(std::move(proxy)) {}
    // The real socket, put in by the socket maker right after construction. The forwarding methods
    // use it without a check, so it must be set before the socket is handed out.
    AsyncSocketPtr inner;

    bool acceptOnLoopback(std::uint16_t port, Error* error) override {
        return inner->acceptOnLoopback(port, error);
    }
    bool connectToHost(const std::string& host, std::uint16_t port, Error* error) override {
        return inner->connectToHost(host, port, error);
    }
    void readDataToData(const Data& terminator, double timeout, std::int64_t tag) override {
        inner->readDataToData(terminator, timeout, tag);
    }
    void readDataToData(const Data& terminator, double timeout, std::size_t maxLength,
                        std::int64_t tag) override {
        inner->readDataToData(terminator, timeout, maxLength, tag);
    }
    void readDataToLength(std::size_t length, double timeout, std::int64_t tag) override {
        inner->readDataToLength(length, timeout, tag);
    }
    void readData(double timeout, std::int64_t tag) override { inner->readData(timeout, tag); }
    void writeData(const Data& head, const Data& payload, double timeout, std::int64_t tag) override {
        // Under the lock, so writes from several threads reach the socket in the order they are noted
        // here, which is the order in which they complete.
        std::lock_guard lock(mutex_);
        // A write without bytes is passed on but gets no note. The note is queued before the real
        // socket sees the write, so a completion on another thread finds it there. The mutex is
        // not recursive: the real socket must not report a completion from within writeData().
        if (head.size() + payload.size() > 0) {
            // The quoted key in the head marks a video message; any message without it is counted
            // as audio.
            const bool video = head.view().find("\"videoFrame\"") != std::string_view::npos;
            inFlight_.push_back({head.size() + payload.size(), video});
            counters_.messagesIssued.fetch_add(1, std::memory_order_relaxed);
        }
        inner->writeData(head, payload, timeout, tag);
    }
    void disconnect() override { inner->disconnect(); }
    std::string localHost() const override { return inner->localHost(); }
    std::uint16_t localPort() const override { return inner->localPort(); }
    bool isConnected() const override { return inner->isConnected(); }

    // Writes complete whole and in the order issued.
    void writeCompleted() {
        std::lock_guard lock(mutex_);
        if (inFlight_.empty()) return;
        const Write w = inFlight_.front();
        inFlight_.pop_front();
        counters_.messagesWritten.fetch_add(1, std::memory_order_relaxed);
        counters_.bytesWritten.fetch_add(w.bytes, std::memory_order_relaxed);
        (w.video ? counters_.videoMessagesWritten : counters_.audioMessagesWritten)
            .fetch_add(1, std::memory_order_relaxed);
    }
    std::uint64_t pending() const {
        std::lock_guard lock(mutex_);
        return inFlight_.size();
    }
    void didConnect() { Handshake::noteFirst(handshake_.connectedAt); }

private:
    struct Write {
        std::size_t bytes;
        bool video;
    };
    // Both references lead into the tap's State, which a socket does not keep alive, so the tap
    // has to outlast the sockets made through it.
    LibraryCounters& counters_;
    Handshake& handshake_;
    std::shared_ptr<DelegateProxy> proxy_;  // the real socket holds it weakly
    mutable std::mutex mutex_;
    std::deque<Write> inFlight_;
};

// The callbacks hold the delegate and the counting socket by strong pointers while they run, and
// drop the event when either is gone. The accepted socket is handed on as it comes, without a
// wrapper.
void DelegateProxy::socketDidAcceptNewSocket(AsyncSocket&, const AsyncSocketPtr& newSocket) {
    auto target = target_.lock();
    auto self = socket.lock();
    if (target && self) target->socketDidAcceptNewSocket(*self, newSocket);
}
void DelegateProxy::socketDidConnectToHost(AsyncSocket&, const std::string& host, std::uint16_t port) {
    auto target = target_.lock();
    auto self = socket.lock();
    // Noted before the delegate is told, and even when the delegate is gone, so the time does not
    // include the delegate's work.
    if (self) self->didConnect();
    if (target && self) target->socketDidConnectToHost(*self, host, port);
}
void DelegateProxy::socketDidDisconnect(AsyncSocket&, const std::optional<Error>& error) {
    auto target = target_.lock();
    auto self = socket.lock();
    if (target && self) target->socketDidDisconnect(*self, error);
}
void DelegateProxy::socketDidReadData(AsyncSocket&, const Data& data, std::int64_t tag) {
    auto target = target_.lock();
    auto self = socket.lock();
    if (target && self) target->socketDidReadData(*self, data, tag);
}
void DelegateProxy::socketDidWriteData(AsyncSocket&, std::int64_t tag) {
    auto self = socket.lock();
    // Counted first, so a delegate that looks at the counters or pendingWrites() in its callback
    // finds this write already completed.
    if (self) self->writeCompleted();
    auto target = target_.lock();
    if (target && self) target->socketDidWriteData(*self, tag);
}

}  // namespace

// Held by the tap; the socket maker has a weak pointer to it and the notification observer a bare
// one. The mutex guards `newest` alone, as the counters and times are atomic.
struct PlatformTap::State {
    LibraryCounters counters;
    Handshake handshake;
    mutable std::mutex mutex;
    std::weak_ptr<CountingSocket> newest;

    // Gives back a strong pointer, so the caller can use the socket after the lock is released.
    std::shared_ptr<CountingSocket> newestSocket() const {
        std::lock_guard lock(mutex);
        return newest.lock();
    }
};

namespace {
Platform tapped(const std::shared_ptr<PlatformTap::State>& state, std::int64_t memoryAllowance) {
    Platform p = Platform::current();
    p.logSink = std::make_shared<CountingLogSink>(p.logSink, state->counters);
    if (memoryAllowance > 0)
        p.processMemory = std::make_shared<AllowanceMemory>(p.processMemory, memoryAllowance);
    std::weak_ptr<PlatformTap::State> weakState = state;
    // `make` takes the maker in use before this assignment replaces it; otherwise the new maker
    // would call itself. The weak pointer lets a maker that outlives the tap fall back to plain
    // sockets.
    p.socketMaker = [make = p.socketMaker, weakState](std::weak_ptr<AsyncSocketDelegate> delegate,
                                                      SerialQueuePtr queue) -> AsyncSocketPtr {
        auto s = weakState.lock();
        if (!s) return make(std::move(delegate), std::move(queue));
        auto proxy = std::make_shared<DelegateProxy>(std::move(delegate));
        auto socket = std::make_shared<CountingSocket>(s->counters, s->handshake, proxy);
        // The real socket needs the proxy as its delegate, so it is made after the other two. The
        // proxy passes no callbacks on until its `socket` is set in the next step.
        socket->inner = make(proxy, std::move(queue));
        proxy->socket = socket;
        std::lock_guard lock(s->mutex);
        s->newest = socket;
        return socket;
    };
    return p;
}

void hostDidStart(NotificationCenter&, void* observer, const std::string&, const void*, const Value*) {
    Handshake::noteFirst(static_cast<PlatformTap::State*>(observer)->handshake.hostAnsweredAt);
}
}  // namespace

// The initializers run in the order of the members: State exists before tapped() uses it, and
// tapped() copies the platform in use before scope_ replaces it.
PlatformTap::PlatformTap(const std::string& appGroup, std::int64_t memoryAllowanceBytes)
    : state_(std::make_shared<State>()), scope_(tapped(state_, memoryAllowanceBytes)) {
    Platform::current().notifications().addObserver(
        state_.get(), hostDidStart, notificationName(KYRTCScreenShareHostDidStartNotification, appGroup));
}

PlatformTap::~PlatformTap() {
    // Runs before the members are destroyed, so the observer's bare pointer to State is withdrawn
    // while State still exists and the decorated platform is still installed.
    Platform::current().notifications().removeEveryObserver(state_.get());
}

const LibraryCounters& PlatformTap::counters() const {
    return state_->counters;
}

bool PlatformTap::connected() const {
    auto socket = state_->newestSocket();
    return socket && socket->isConnected();
}

std::optional<double> PlatformTap::hostAnsweredAt() const {
    return Handshake::read(state_->handshake.hostAnsweredAt);
}

std::optional<double> PlatformTap::connectedAt() const {
    return Handshake::read(state_->handshake.connectedAt);
}

// Covers the newest socket only: notes left on an earlier one are not included, and without a live
// socket the result is 0.
std::uint64_t PlatformTap::pendingWrites() const {
    auto socket = state_->newestSocket();
    return socket ? socket->pending() : 0;
}

}  // namespace ky::demo
