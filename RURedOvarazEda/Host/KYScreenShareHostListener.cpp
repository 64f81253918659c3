// KYScreenShareHost's listener and connections: the pending connections that must prove themselves, the
// admitted one and its reader, and the dispatch of each message it completes.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "RURedOvarazEda/Core/KYErrorDomains.h"
#include "RURedOvarazEda/Host/KYScreenShareHost.h"
#include "RURedOvarazEda/Host/KYScreenShareHostState.h"
#include "RURedOvarazEda/Link/KYBroadcastIdentity.h"
#include "RURedOvarazEda/Link/KYScreenShareKeys.h"
#include "RURedOvarazEda/Link/KYScreenShareNotifications.h"
#include "RURedOvarazEda/Platform/KYLog.h"
#include "RURedOvarazEda/Platform/KYPlatform.h"
#include "RURedOvarazEda/Platform/KYQueueCheck.h"

using ky::Value;

namespace {

constexpr const char* kSocketQueueLabel = "screen.host.socket.data.queue";

// Logs the line unless `throttle` holds it back at `now`, saying first how many like it it held back before.
template <typename... Args>
void logThrottled(ky::LogThrottle& throttle, double now, std::string_view format, const Args&... args) {
    const std::optional<std::uint64_t> heldBack = throttle.admit(now);
    if (!heldBack) return;
    if (*heldBack > 0)
        KYLog("%llu lines like the next were not logged", static_cast<unsigned long long>(*heldBack));
    KYLog(format, args...);
}

// Who may send now, from the token and options given; any thread, never blocks for long.
ky::PeerAdmission admissionOf(const ky::LockedSharedPtr<const std::string>& token,
                              const KYScreenShareHostOptions* options) {
    const std::shared_ptr<const std::string> live = token.load();
    return {live ? *live : std::string(), options && options->enableDebug()};
}

}  // namespace

void KYScreenShareHost::startListenServer() {
    dropListener();
    state_->timeout_ = -1;
    const ky::Platform& platform = this->platform();
    if (!platform.socketMaker) {
        KYLog("Server open failed:%@",
              ky::Error::withDescription(ky::kSocketErrorDomain, ky::SocketErrorCode::NoSocketLibrary,
                                         "no socket library on this platform"));
        return;
    }
    ky::SerialQueuePtr queue = platform.makeSerialQueue(kSocketQueueLabel);
    ky::AsyncSocketPtr socket = queue ? platform.makeSocket(weak_from_this(), queue) : nullptr;
    if (!socket) {
        // Nothing is held, so the next started notification tries again.
        KYLog("Server open failed:%@",
              ky::Error::withDescription(ky::kSocketErrorDomain, ky::SocketErrorCode::NoSocketMade,
                                         "the platform made no socket"));
        return;
    }
    {
        ky::MutexLock lock(state_->socketMutex_);
        state_->socketQueue_ = std::move(queue);
        state_->serverSocket_ = socket;
        state_->clientSocket_.clear();
    }
    auto o = options();
    ky::Error error;
    if (!socket->acceptOnLoopback(o && o->enableDebug() ? ky::kDebugPort : 0, &error)) {
        KYLog("Server open failed:%@", error);
        return;
    }
    KYLog("Server listen on port:%d", socket->localPort());
    startSharedMemoryListener(socketDelegateQueue());
}

void KYScreenShareHost::dropListener() {
    ky::SerialQueuePtr queue;
    ky::AsyncSocketPtr server;
    std::shared_ptr<ky::HostSharedMemoryLink> link;
    {
        ky::MutexLock lock(state_->socketMutex_);
        queue = state_->socketQueue_;
        server = state_->serverSocket_;
        link = std::exchange(state_->sharedLink_, nullptr);
    }
    if (link) link->close();
    if (!server) return;
    // On the listener's own queue, so that no socket callback runs meanwhile.
    queue->sync([&] {
        state_->onSocketQueue_.runsOn(queue.get(), "dropListener");
        server->disconnect();
        std::vector<ky::AsyncSocketPtr> dropped = state_->pending_.takeAll();
        {
            ky::MutexLock lock(state_->socketMutex_);
            dropped.insert(dropped.end(), state_->clientSocket_.begin(), state_->clientSocket_.end());
            state_->clientSocket_.clear();
            if (state_->serverSocket_ == server) state_->serverSocket_ = nullptr;
        }
        for (const auto& connection : dropped) connection->disconnect();
    });
}

bool KYScreenShareHost::holdsConnection(const ky::AsyncSocket& sock) const {
    ky::MutexLock lock(state_->socketMutex_);
    return std::any_of(state_->clientSocket_.begin(), state_->clientSocket_.end(),
                       [&](const ky::AsyncSocketPtr& held) { return held.get() == &sock; });
}

ky::AsyncSocketPtr KYScreenShareHost::releaseConnection(const ky::AsyncSocket& sock) {
    ky::MutexLock lock(state_->socketMutex_);
    auto held = std::find_if(state_->clientSocket_.begin(), state_->clientSocket_.end(),
                             [&](const ky::AsyncSocketPtr& c) { return c.get() == &sock; });
    if (held == state_->clientSocket_.end()) return nullptr;
    ky::AsyncSocketPtr released = *held;
    state_->clientSocket_.erase(held);
    return released;
}

void KYScreenShareHost::socketDidAcceptNewSocket(ky::AsyncSocket& sock, const ky::AsyncSocketPtr& newSocket) {
    if (&sock != serverSocket().get()) {
        // An accept that a dropped listener had under way.
        newSocket->disconnect();
        return;
    }
    state_->onSocketQueue_.runsOn(socketDelegateQueue().get(), __func__);
    // Nothing of the admitted connection changes until this one has proved itself.
    if (ky::AsyncSocketPtr crowdedOut = state_->pending_.add(newSocket)) {
        ++state_->counters_->peersCrowdedOut;
        logThrottled(state_->crowdedOutLog_, platform().clock().now(),
                     "too many connections waiting for their first line, closing one");
        crowdedOut->disconnect();
        if (crowdedOut == newSocket) return;
    }
    newSocket->readDataToData(ky::CRLFData(), kFirstLineTimeout, ky::kMaxHeaderLineLength, 0);
}

void KYScreenShareHost::socketDidReadData(ky::AsyncSocket& sock, const ky::Data& data, std::int64_t tag) {
    const ky::SerialQueuePtr queue = currentListenersQueue();
    if (!queue) return;
    state_->onSocketQueue_.runsOn(queue.get(), __func__);
    // Only a first line completes here: an admitted connection's reads complete through its framing.
    if (ky::AsyncSocketPtr connection = state_->pending_.take(sock)) takeFirstLine(connection, data, tag);
}

void KYScreenShareHost::takeFirstLine(const ky::AsyncSocketPtr& connection, const ky::Data& line,
                                      std::int64_t tag) {
    state_->onSocketQueue_.runsOn(socketDelegateQueue().get(), __func__);
    ky::ParsedHeaderLine parsed = ky::parseHeaderLine(line.view());
    const ky::PeerVerdict verdict = ky::checkFirstLine(parsed, admission());
    if (verdict != ky::PeerVerdict::Admitted) {
        countRefusal(verdict);
        logThrottled(state_->refusedLog_, platform().clock().now(), "new connection refused (%s), closing it",
                     ky::describe(verdict));
        connection->disconnect();
        return;
    }
    if (!mayAdmit(parsed.header)) {
        connection->disconnect();
        return;
    }
    // The rest of the stream is read where the socket frames it, header and payload together.
    std::shared_ptr<KYScreenShareHostOptions> o = options();
    auto framing = std::make_shared<ky::MessageFraming>(
        [token = state_->peerToken_, weakOptions = std::weak_ptr<KYScreenShareHostOptions>(o)] {
            return admissionOf(*token, weakOptions.lock().get());
        },
        static_cast<double>(state_->timeout_.load()), kPayloadTimeout, state_->counters_,
        platform().systemVersion);
    if (!connection->setFraming(framing)) {
        KYLog("new connection cannot frame its reads, closing it");
        connection->disconnect();
        return;
    }
    // "A new client replaces the old one", now that it is known to be the broadcaster.
    std::vector<ky::AsyncSocketPtr> replaced;
    {
        ky::MutexLock lock(state_->socketMutex_);
        replaced.swap(state_->clientSocket_);
        state_->clientSocket_.push_back(connection);
    }
    for (const auto& old : replaced) old->disconnect();
    if (const auto link = sharedLink()) link->closeAdmitted();
    state_->framing_ = framing;
    beginAdmission();
    // The first line, read and parsed here, goes on through the framing as the lines after it will;
    // nothing else reads the connection until the framing has queued its next read.
    if (std::optional<Value> message =
            framing->didReadFirstHeader(*connection, std::move(parsed.header), line.size(), tag))
        dispatchMessage(*message);
}

bool KYScreenShareHost::mayAdmit(const ky::FrameHeader& firstHeader) {
    state_->onSocketQueue_.runsOn(socketDelegateQueue().get(), __func__);
    // A peer that names no broadcast (a debug client, say) is admitted as before, and follows nothing.
    const auto identity = ky::BroadcastIdentity::of(firstHeader.entries);
    if (!identity || follow(*identity)) return true;
    ++state_->counters_->peersRefusedSuperseded;
    logThrottled(state_->refusedLog_, platform().clock().now(),
                 "new connection refused (broadcast %@ began before the one followed), closing it",
                 identity->id);
    return false;
}

void KYScreenShareHost::beginAdmission() {
    state_->onSocketQueue_.runsOn(socketDelegateQueue().get(), __func__);
    {
        ky::MutexLock lock(state_->configMutex_);
        ++state_->linkGeneration_;  // a loss check under way is answered
    }
    ++state_->counters_->connectionsAdmitted;
    state_->lastHeardAt_ = platform().clock().now();
    watchSilence(++state_->admissions_);
    if (auto queue = existingLockQueue()) queue->sync([this] { emptyRingOnLockQueue(); });
}

void KYScreenShareHost::socketDidReadMessage(ky::AsyncSocket& sock, const Value& message) {
    if (!holdsConnection(sock)) return;
    dispatchMessage(message);
    // After the delegate: a delegate that held the queue for long is not the broadcaster's silence.
    state_->lastHeardAt_ = platform().clock().now();
}

void KYScreenShareHost::socketDidWriteData(ky::AsyncSocket& sock, std::int64_t tag) {
    (void)sock, (void)tag;
    // The host writes nothing on its connections, and their reads are their framings'.
    KYLog("Server didWriteDataWithTag %s", __func__);
}

void KYScreenShareHost::socketDidDisconnect(ky::AsyncSocket& sock, const std::optional<ky::Error>& error) {
    const ky::SerialQueuePtr queue = currentListenersQueue();
    if (!queue) return;
    state_->onSocketQueue_.runsOn(queue.get(), __func__);
    if (ky::AsyncSocketPtr connection = state_->pending_.take(sock)) {
        ++state_->counters_->peersRefusedSilent;
        logThrottled(state_->silentLog_, platform().clock().now(),
                     "new connection closed before its first line:%@", error);
        return;
    }
    if (!releaseConnection(sock)) return;  // one the host closed itself, or replaced
    // A framing that refused the peer has logged why already, as the host does when it refuses.
    if (!state_->framing_ || !state_->framing_->refused()) KYLog("broadcaster connection ended:%@", error);
    admittedConnectionEnded();
}

void KYScreenShareHost::admittedConnectionEnded() {
    std::uint64_t generation = 0;
    {
        ky::MutexLock lock(state_->configMutex_);
        if (!state_->broadcastLive_) return;
        generation = ++state_->linkGeneration_;
    }
    const ky::SerialQueuePtr queue = socketDelegateQueue();
    if (!queue) return;
    const std::weak_ptr<KYScreenShareHost> weakSelf = weak_from_this();
    queue->asyncAfter(kLostBroadcastGrace, [weakSelf, generation] {
        if (auto self = weakSelf.lock()) self->endBroadcastIfLost(generation);
    });
}

void KYScreenShareHost::endBroadcastIfLost(std::uint64_t generation) {
    {
        ky::MutexLock lock(state_->configMutex_);
        // Anything since (an admission, a finish, a new start) answers the check.
        if (!state_->broadcastLive_ || state_->linkGeneration_ != generation) return;
    }
    KYLog("broadcast lost: no broadcaster within %.0f s of its connection's end", kLostBroadcastGrace);
    reportLost();
}

void KYScreenShareHost::reportLost() {
    ++state_->counters_->broadcastsLost;
    if (auto d = delegate(); d && d->onBroadcastLost) d->onBroadcastLost();
    onBroadcastFinished();
}

void KYScreenShareHost::watchSilence(std::uint64_t admission) {
    const ky::SerialQueuePtr queue = socketDelegateQueue();
    if (!queue) return;
    const std::weak_ptr<KYScreenShareHost> weakSelf = weak_from_this();
    queue->asyncAfter(kSilenceCheckInterval, [weakSelf, admission] {
        auto self = weakSelf.lock();
        const ky::SerialQueuePtr current = self ? self->currentListenersQueue() : nullptr;
        if (!current) return;  // the listener was dropped, and its connections with it
        self->state_->onSocketQueue_.runsOn(current.get(), "watchSilence");
        if (self->state_->admissions_ != admission) return;  // admitted anew since
        std::vector<ky::AsyncSocketPtr> admitted = self->clientSocket();
        const std::shared_ptr<ky::HostSharedMemoryLink> link = self->sharedLink();
        const bool sharedAdmitted = link && link->hasAdmitted();
        if (admitted.empty() && !sharedAdmitted) return;  // it ended, and its end was dealt with
        bool paused = false;
        {
            ky::MutexLock lock(self->state_->configMutex_);
            paused = self->state_->paused_;
        }
        const double silent = self->platform().clock().now() - self->state_->lastHeardAt_.load();
        if (paused || silent < kSilentBroadcasterLimit) return self->watchSilence(admission);
        // Stopped or hung, in the middle of a message or between two: the connection is cut, and the
        // broadcaster, once it runs again, finds it gone and dials afresh.
        KYLog("broadcaster silent for %.1f s while not paused, closing its connection", silent);
        if (sharedAdmitted)
            link->closeAdmitted();
        else if (ky::AsyncSocketPtr silentOne = self->releaseConnection(*admitted.front()))
            silentOne->disconnect();
        if (!self->broadcastLive()) return;
        ++self->state_->counters_->broadcastersSilent;
        self->reportLost();
    });
}

ky::PeerAdmission KYScreenShareHost::admission() const {
    ky::MutexLock lock(state_->configMutex_);
    return admissionOf(*state_->peerToken_, state_->options_.get());
}

void KYScreenShareHost::countRefusal(ky::PeerVerdict verdict) {
    switch (verdict) {
        case ky::PeerVerdict::NotAHeader:
            ++state_->counters_->peersRefusedNotAHeader;
            break;
        case ky::PeerVerdict::MissingToken:
            ++state_->counters_->peersRefusedMissingToken;
            break;
        case ky::PeerVerdict::WrongToken:
            ++state_->counters_->peersRefusedWrongToken;
            break;
        case ky::PeerVerdict::Admitted:
            break;
    }
}

void KYScreenShareHost::dispatchMessage(const Value& message) {
    const std::string& type = message[KYScreenShareFrameDataTypeKey].stringValue();
    const auto d = delegate();
    if (type == KYScreenShareAudioAppFrameKey) {
        state_->counters_->audioBlock();
        if (d && d->onReceiveAudioFrameInfo)
            d->onReceiveAudioFrameInfo(message);
        else if (d && d->onReceiveAudioFrame)
            d->onReceiveAudioFrame(ConvertToAudioFrame(message));
        else
            storeAudioData(message);
    } else if (type == KYScreenShareVideoFrameKey) {
        state_->counters_->videoFrame(message);
        if (d && d->onReceiveVideoFrameInfo)
            d->onReceiveVideoFrameInfo(message);
        else if (d && d->onReceiveVideoFrame)
            d->onReceiveVideoFrame(ConvertToVideoFrame(message));
    }
}
