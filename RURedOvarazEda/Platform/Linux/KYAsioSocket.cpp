/*
 * Thin front of the socket: its methods check arguments and, where it matters, that the socket is
 * still unused, then hand the work to the shared Core. Asio handlers hold the Core and not the
 * socket, so the last outside reference can go while work is under way, and the destructor then
 * closes. State that several threads touch sits in the Core's `locked` part and is read or changed
 * under its mutex. Framing and the peer check must be set before the reads or the connect they are
 * meant for.
 */
#include "RURedOvarazEda/Platform/Linux/KYAsioSocket.h"

#include "RURedOvarazEda/Platform/Linux/KYAsioSocketCore.h"
#include "RURedOvarazEda/Platform/Linux/KYAsioSocketError.h"

namespace ky {

namespace {

void setError(Error* out, Error error) {
    if (out) *out = std::move(error);
}

}  // namespace

// The owner link can be set only once a shared_ptr exists, hence this step after construction.
// Callbacks lock that link to name the socket.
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
    // Waiting here lets the lambda fill `used` and `ec` by reference. The inner lock ends before
    // listen(), which takes the same mutex to publish the port.
    AsioLoop::shared().runSync([&] {
        {
            MutexLock lock(core_->mutex);
            used = core_->locked.state != Core::State::Idle;
        }
        if (!used) core_->listen(port, ec);
    });
    if (used)
        setError(error, asioSocketError(AsioSocketErrorCode::BadConfig,
                                        "Attempting to accept while connected or accepting connections"));
    else if (ec)
        setError(error, asioSocketError(ec));
    return !used && !ec;
}

bool AsioSocket::connectToHost(const std::string& host, std::uint16_t port, Error* error) {
    if (host.empty()) {
        setError(error, asioSocketError(AsioSocketErrorCode::BadParam, "Invalid host parameter (empty)"));
        return false;
    }
    {
        MutexLock lock(core_->mutex);
        if (core_->locked.state != Core::State::Idle) {
            setError(error,
                     asioSocketError(AsioSocketErrorCode::BadConfig,
                                     "Attempting to connect while connected or accepting connections"));
            return false;
        }
        // Claimed under the same lock as the check, so of two racing connects one fails.
        // Core::connect gives up if the state has changed by the time it runs.
        core_->locked.state = Core::State::Connecting;
    }
    asio::post(core_->io, [core = core_, host, port] { core->connect(host, port); });
    return true;
}

bool AsioSocket::requireSameUserPeer() {
    MutexLock lock(core_->mutex);
    if (core_->locked.state != Core::State::Idle) return false;
    // Only noted here; Core::connected acts on it before any queued write goes out.
    core_->locked.peerChecked = true;
    return true;
}

void AsioSocket::readDataToData(const Data& terminator, double timeout, std::int64_t tag) {
    if (terminator.empty()) return;
    core_->queueRead({Core::Read::Kind::ToData, terminator, 0, timeout, tag});
}

void AsioSocket::readDataToData(const Data& terminator, double timeout, std::size_t maxLength,
                                std::int64_t tag) {
    if (terminator.empty()) return;
    // With a maxLength of 10 and no terminator ending within the first 10 bytes, the read
    // completes with those 10; a maxLength of 0 means no bound.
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

void AsioSocket::countWritesOnly() {
    core_->writesOnlyCounted = true;
}

std::uint64_t AsioSocket::writesCompleted() const {
    return core_->writesOut.load();
}

bool AsioSocket::setFraming(std::shared_ptr<AsyncSocketFraming> framing) {
    MutexLock lock(core_->mutex);
    // A read takes the framing in force when it is queued, so reads queued earlier keep theirs.
    core_->locked.framing = std::move(framing);
    return true;
}

void AsioSocket::disconnect() {
    core_->closeForOwner(true);
}

std::string AsioSocket::localHost() const {
    MutexLock lock(core_->mutex);
    // Empty until listening or connected, and again once closed.
    return core_->locked.localHostText;
}

std::uint16_t AsioSocket::localPort() const {
    MutexLock lock(core_->mutex);
    return core_->locked.localPortNumber;
}

bool AsioSocket::isConnected() const {
    MutexLock lock(core_->mutex);
    return core_->locked.state == Core::State::Connected;
}

}  // namespace ky
