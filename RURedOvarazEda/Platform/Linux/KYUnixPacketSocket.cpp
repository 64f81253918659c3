/*
 * Carries packets between processes over Unix sockets, with one state object, Core, shared by the
 * public object and the handlers in flight. listen() and connect() prepare a descriptor on the
 * caller's thread under `setupMutex` and hand it to Core::start, which posts the first accept or
 * read to the asio thread. From there accepting and reading are chains of handlers: take what is
 * ready, pass it to the delegate queue, and go on once the delegate has returned. close() raises
 * `closed`, which the handlers look at before they go on, so a chain ends by not being continued.
 */
#include "RURedOvarazEda/Platform/Linux/KYUnixPacketSocket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "RURedOvarazEda/Core/KYErrorDomains.h"
#include "RURedOvarazEda/Platform/KYLog.h"
#include "RURedOvarazEda/Platform/Linux/KYAsio.h"
#include "RURedOvarazEda/Platform/Linux/KYAsioLoop.h"
#include "RURedOvarazEda/Platform/Linux/KYMemfdSharedMemory.h"
#include "RURedOvarazEda/Platform/Linux/KYMemoryMapping.h"
#include "RURedOvarazEda/Platform/Linux/KYPacketTransfer.h"
#include "RURedOvarazEda/Platform/Linux/KYPassedMemfd.h"
#include "RURedOvarazEda/Platform/Linux/KYStaleSocketFiles.h"

namespace ky {

namespace {

// Connections that may wait in the kernel while the delegate still has the last one; once the
// backlog is full, a non-blocking connect fails with EAGAIN.
constexpr int kListenBacklog = 16;
// Packets taken in one wake before the loop's other work gets a turn.
constexpr int kPacketsPerWake = 64;
// How long a listener waits before it accepts again after the system refused it (out of descriptors, say).
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);

// The path must fit together with its terminating zero: sun_path has 108 bytes on Linux, so a path
// of 107 bytes passes and one of 108 is refused. An empty path is refused with the same
// ENAMETOOLONG.
bool fillAddress(const std::string& path, sockaddr_un& address, Error* error) {
    address = {};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof address.sun_path) {
        if (error) *error = systemError(ENAMETOOLONG, "the socket path " + path);
        return false;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

std::optional<PeerCredentials> askPeerCredentials(int fd) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return std::nullopt;
    return PeerCredentials{credentials.pid, credentials.uid};
}

// Both flags are set in the call that makes the socket, so a fork and exec on another thread
// cannot inherit the descriptor in between.
int newPacketSocket(Error* error) {
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0 && error) *error = systemError(errno, "making a packet socket");
    return fd;
}

}  // namespace

// Handlers hold the Core by shared_from_this, so it can outlive its UnixPacketSocket until the
// last of them has gone. `owner` is weak because the socket owns the Core: a strong pointer back
// would keep both alive for good, and the destructor that calls close() would not run.
struct UnixPacketSocket::Core : std::enable_shared_from_this<Core> {
    // Fixed once handed out.
    const std::weak_ptr<PacketSocketDelegate> delegate;
    const SerialQueuePtr queue;
    std::weak_ptr<UnixPacketSocket> owner;

    // Set once, under `setupMutex`, before `open` is; read by anyone once `open` has been seen.
    std::mutex setupMutex;
    // Never reset, so a socket whose connection has ended cannot be used again. A listen() or
    // connect() that failed before start() leaves it false and may be tried again.
    bool used = false;
    bool listening = false;
    // Used directly by send() and close() on other threads. It stays valid for as long as the Core
    // lives, since nothing but the destructor closes it once `descriptor` has taken it over.
    int fd = -1;
    std::string listenPath;
    std::optional<PeerCredentials> peer;

    // True from start() until the connection ends or close() is called. The end of a connection
    // leaves `closed` false, so that its last callback can still go out.
    std::atomic<bool> open{false};
    std::atomic<bool> closed{false};  // by close(): no callback from then on

    // The asio thread's alone once set up.
    std::unique_ptr<asio::posix::stream_descriptor> descriptor;
    std::unique_ptr<asio::steady_timer> retryTimer;
    std::vector<std::uint8_t> scratch;

    Core(std::weak_ptr<PacketSocketDelegate> d, SerialQueuePtr q)
        : delegate(std::move(d)), queue(std::move(q)) {}
    ~Core() {
        // `descriptor` owns `fd` once it is made, so just one branch closes the number. Closing it
        // twice could hit a descriptor that another thread has opened meanwhile under the same
        // number.
        if (descriptor) {
            asio::error_code ignored;
            descriptor->close(ignored);
        } else if (fd >= 0) {
            ::close(fd);
        }
    }

    // Under setupMutex from here to start().
    bool isFresh(Error* error) const {
        if (!used && !closed) return true;
        if (error) *error = systemError(EISCONN, "the packet socket listened or connected already");
        return false;
    }
    // Takes `socketFd` as this socket's descriptor, open from now on, and has the asio thread begin
    // with `first` (accepting or reading).
    void start(int socketFd, void (Core::*first)()) {
        used = true;
        fd = socketFd;
        descriptor = std::make_unique<asio::posix::stream_descriptor>(AsioLoop::shared().context(), socketFd);
        open = true;
        // Posted rather than called, because the waits on `descriptor` belong to the asio thread
        // while this runs on the caller's.
        AsioLoop::shared().post([self = shared_from_this(), first] {
            if (!self->closed) ((*self).*first)();
        });
    }

    // Runs `call` with the delegate and this socket's owner on the delegate queue, unless closed by then.
    template <typename Call>
    void onQueue(Call call) {
        queue->async(
            [self = shared_from_this(), call = std::move(call)]() mutable { self->callDelegate(call); });
    }
    template <typename Call>
    void callDelegate(Call& call) {
        // Looked at when the closure runs, not when it is queued, so a close() made by an earlier
        // closure on the same queue silences this one.
        if (closed) return;
        auto d = delegate.lock();
        auto o = owner.lock();
        if (d && o) call(*d, *o);
    }

    // Must not raise `closed`, or callDelegate would drop the very call that reports the end.
    // Reading stops because the caller returns without waiting or posting again.
    void ended(Error error) {
        open = false;
        onQueue([error = std::move(error)](PacketSocketDelegate& d, PacketSocket& s) {
            d.packetSocketDidClose(s, error);
        });
    }

    // The asio thread's from here.
    void waitReadable() {
        // A wait serves for one event, so each path that wants more packets has to ask again. A
        // cancelled wait arrives with an error and ends the chain.
        descriptor->async_wait(asio::posix::stream_descriptor::wait_read,
                               [self = shared_from_this()](const asio::error_code& ec) {
                                   if (!ec && !self->closed) self->readable();
                               });
    }

    // Of 100 packets waiting for an idle queue, 64 are taken in this turn and the other 36 in the
    // posted one, which then finds Nothing and goes back to waiting.
    void readable() {
        for (int i = 0; i < kPacketsPerWake; ++i) {
            PacketReceipt receipt = receivePacket(fd, scratch);
            using Outcome = PacketReceipt::Outcome;
            switch (receipt.outcome) {
                case Outcome::Nothing:
                    return waitReadable();
                case Outcome::Ended:
                    return ended(Error::withDescription(kSharedMemoryErrorDomain,
                                                        SharedMemoryErrorCode::PeerClosed,
                                                        "the other end closed the connection"));
                case Outcome::Refused:
                    return ended(
                        Error::withDescription(kSharedMemoryErrorDomain, SharedMemoryErrorCode::BadPacket,
                                               "a packet too large or passing more than one region"));
                case Outcome::Failed:
                    return ended(systemError(receipt.errorCode, "receiving a packet"));
                case Outcome::Packet:
                    // The queued closure now owns the reading. Going on here as well would give
                    // two readers and let packets overtake each other.
                    if (!deliver(std::move(receipt))) return;
                    break;
            }
        }
        AsioLoop::shared().post([self = shared_from_this()] {
            if (!self->closed) self->readable();
        });
    }

    // True when the delegate has had the packet here and now; false when the busy queue will have it,
    // after which it takes up reading again.
    bool deliver(PacketReceipt receipt) {
        // Shared, so that the closure can be copied, as std::function demands, and the idle and
        // the queued path can use the same packet.
        auto packet = std::make_shared<ReceivedPacket>();
        packet->bytes = std::move(receipt.bytes);
        if (receipt.passedFd >= 0) packet->region = std::make_unique<PassedMemfd>(receipt.passedFd);
        auto call = [packet](PacketSocketDelegate& d, PacketSocket& s) {
            d.packetSocketDidReceive(s, *packet);
        };
        // An idle queue lets the delegate run right here, without a switch of threads. Otherwise
        // the packet goes behind the closures already queued, which keeps the order of the
        // callbacks.
        if (queue->runIfIdle([&] { callDelegate(call); })) return true;
        queue->async([self = shared_from_this(), call]() mutable {
            self->callDelegate(call);
            // Posted only after the delegate has returned, so at most one packet of a connection
            // waits in the queue and later ones stay in the kernel's buffer, where they hold back
            // the sender.
            AsioLoop::shared().post([self] {
                if (!self->closed) self->readable();
            });
        });
        return false;
    }

    void waitAcceptable() {
        descriptor->async_wait(asio::posix::stream_descriptor::wait_read,
                               [self = shared_from_this()](const asio::error_code& ec) {
                                   if (!ec && !self->closed) self->acceptable();
                               });
    }

    void acceptable() {
        // On Linux an accepted socket does not inherit these flags from its listener, so they are
        // given again.
        const int peerFd = accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (peerFd < 0) {
            // No connection is there to take, or the one that was has gone: not a failure of the
            // listener, so it just waits for the next.
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED)
                return waitAcceptable();
            KYLog("Packet listener could not accept: %s", std::strerror(errno));
            if (!retryTimer) retryTimer = std::make_unique<asio::steady_timer>(AsioLoop::shared().context());
            retryTimer->expires_after(kAcceptRetry);
            // Waiting for readability would not do here: the connection not taken keeps the
            // listener readable, so the handler would come back at once and spin.
            retryTimer->async_wait([self = shared_from_this()](const asio::error_code& ec) {
                if (!ec && !self->closed) self->acceptable();
            });
            return;
        }
        const std::optional<PeerCredentials> credentials = askPeerCredentials(peerFd);
        // A peer whose credentials cannot be had is dropped before the delegate hears of it, and
        // the listener goes on.
        if (!credentials) {
            ::close(peerFd);
            return waitAcceptable();
        }
        auto accepted =
            std::shared_ptr<UnixPacketSocket>(new UnixPacketSocket(std::make_shared<Core>(delegate, queue)));
        Core& core = *accepted->core_;
        core.owner = accepted;
        {
            // Open, with its credentials, before the delegate can see it. Its first read runs on this
            // thread after this handler, when the accept below is queued already: a queue with a closure
            // queued is not idle, so the packet reaches the delegate after the accept.
            std::lock_guard<std::mutex> lock(core.setupMutex);
            core.peer = credentials;
            core.start(peerFd, &Core::readable);
        }
        queue->async([self = shared_from_this(), accepted]() mutable {
            auto call = [&accepted](PacketSocketDelegate& d, PacketSocket& s) {
                d.packetSocketDidAccept(s, accepted);
            };
            self->callDelegate(call);
            // Lets go before accepting goes on: if the delegate kept no reference, the connection
            // is closed here instead of living as long as this closure.
            accepted.reset();
            AsioLoop::shared().post([self] {
                // Tries accept4 at once instead of waiting; with no connection pending it gets
                // EAGAIN and waits then.
                if (!self->closed) self->acceptable();
            });
        });
    }
};

std::shared_ptr<UnixPacketSocket> UnixPacketSocket::make(std::weak_ptr<PacketSocketDelegate> delegate,
                                                         SerialQueuePtr delegateQueue) {
    auto socket = std::shared_ptr<UnixPacketSocket>(
        new UnixPacketSocket(std::make_shared<Core>(std::move(delegate), std::move(delegateQueue))));
    // Needed before the socket is handed out: callDelegate calls nobody when `owner` is empty.
    socket->core_->owner = socket;
    return socket;
}

UnixPacketSocket::UnixPacketSocket(std::shared_ptr<Core> core) : core_(std::move(core)) {}

UnixPacketSocket::~UnixPacketSocket() {
    close();
}

bool UnixPacketSocket::listen(const std::string& path, Error* error) {
    sockaddr_un address;
    if (!fillAddress(path, address, error)) return false;
    std::lock_guard<std::mutex> lock(core_->setupMutex);
    if (!core_->isFresh(error)) return false;
    struct stat status {};
    // A file that stays is reported by its kind: a socket gives EADDRINUSE, anything else EEXIST.
    if (lstat(path.c_str(), &status) == 0 && !removeStaleSocketFile(path)) {
        if (error)
            *error = systemError(S_ISSOCK(status.st_mode) ? EADDRINUSE : EEXIST, "the socket path " + path);
        return false;
    }
    const int fd = newPacketSocket(error);
    if (fd < 0) return false;
    // A file that came meanwhile is someone else's: only our own is removed when listening fails.
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (error) *error = systemError(errno, "listening at " + path);
        ::close(fd);
        return false;
    }
    // The mode is narrowed before listening starts. Until then a connect is refused, so the moment
    // in which the file has the mode left by the umask lets nobody in.
    if (chmod(path.c_str(), 0600) != 0 || ::listen(fd, kListenBacklog) != 0) {
        // Taken before unlink and close, which may change errno.
        if (error) *error = systemError(errno, "listening at " + path);
        unlink(path.c_str());
        ::close(fd);
        return false;
    }
    // Set before start() raises `open`, because send() reads it without the mutex.
    core_->listening = true;
    core_->listenPath = path;
    core_->start(fd, &Core::acceptable);
    return true;
}

bool UnixPacketSocket::connect(const std::string& path, Error* error) {
    sockaddr_un address;
    if (!fillAddress(path, address, error)) return false;
    std::lock_guard<std::mutex> lock(core_->setupMutex);
    if (!core_->isFresh(error)) return false;
    const int fd = newPacketSocket(error);
    if (fd < 0) return false;
    std::optional<PeerCredentials> credentials;
    // A Unix socket connects at once or fails, even when non-blocking, so there is no connection
    // in progress to wait for. Either failure leaves its reason in errno.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        !(credentials = askPeerCredentials(fd))) {
        if (error) *error = systemError(errno, "connecting to " + path);
        ::close(fd);
        return false;
    }
    core_->peer = credentials;
    // The delegate may get the first packet before connect() has returned to its caller.
    core_->start(fd, &Core::readable);
    return true;
}

std::optional<PeerCredentials> UnixPacketSocket::peerCredentials() const {
    std::lock_guard<std::mutex> lock(core_->setupMutex);
    // Nothing before a connection is made; the credentials remain after it has ended.
    return core_->listening ? std::nullopt : core_->peer;
}

PacketSendResult UnixPacketSocket::send(const Data& head, const Data& payload,
                                        const WritableSharedRegion* region) {
    if (!core_->open || core_->closed || core_->listening) return PacketSendResult::Closed;
    int passed = -1;
    if (region && (passed = memfdDescriptor(*region)) < 0) return PacketSendResult::TooLarge;
    // No lock is needed against close() on another thread: it shuts the connection down but leaves
    // the descriptor open, so the number cannot be reused during the send.
    return sendPacket(core_->fd, head, payload, passed);
}

void UnixPacketSocket::close() {
    // Raised before the mutex is taken: a listen() or connect() that gets the mutex later is
    // refused by isFresh, and one that holds it now finishes first and is then undone below.
    if (core_->closed.exchange(true)) return;
    std::lock_guard<std::mutex> lock(core_->setupMutex);
    core_->open = false;
    if (!core_->used) return;
    if (core_->listening) {
        unlink(core_->listenPath.c_str());
    } else {
        shutdown(core_->fd, SHUT_RDWR);
    }
    // `descriptor` and the timer are the asio thread's, so they are cancelled there. That ends a
    // pending wait, whose handler would otherwise keep the Core, and with it the descriptor,
    // alive.
    AsioLoop::shared().post([core = core_] {
        asio::error_code ignored;
        core->descriptor->cancel(ignored);
        if (core->retryTimer) core->retryTimer->cancel();
    });
}

// True for a listener as well, although send() answers Closed for it.
bool UnixPacketSocket::isOpen() const {
    return core_->open && !core_->closed;
}

}  // namespace ky
