#include "RURedOvarazEda/Broadcast/KYScreenShareBroadcaster.h"
#include "RURedOvarazEda/Broadcast/KYScreenShareBroadcasterState.h"

#include <new>

#include "RURedOvarazEda/Broadcast/KYScreen/KYSrceenVideoReceiver.h"
#include "RURedOvarazEda/Core/KYErrorDomains.h"
#include "RURedOvarazEda/Link/KYFrameMessage.h"
#include "RURedOvarazEda/Link/KYScreenShareKeys.h"
#include "RURedOvarazEda/Link/KYScreenShareNotifications.h"
#include "RURedOvarazEda/Platform/KYLog.h"
#include "RURedOvarazEda/Platform/KYPlatform.h"
#include "RURedOvarazEda/Platform/KYQueueCheck.h"

namespace {

// The memory guard's limits in bytes.
constexpr std::int64_t kMiB = 1048576;
constexpr std::int64_t kMemoryHardLimit = 45 * kMiB;
constexpr std::int64_t kMemorySoftLimit = 25 * kMiB;
constexpr std::int64_t kMemoryGrowthLimit = 5 * kMiB;

// The limiter's rate when the options give none (a broadcaster made without options).
constexpr std::int32_t kFallbackFrameRate = 5;
// 16000 Hz or less is raised to this.
constexpr std::int32_t kMinimumSampleRate = 16000;
constexpr std::int32_t kDefaultSampleRate = 44100;

constexpr const char* kSocketQueueLabel = "screen.broadcaster.socket.data.queue";
constexpr const char* kLinkQueueLabel = "screen.broadcaster.link.queue";

// The media clock in nanoseconds, truncated; a reading outside the unsigned 64-bit range is clamped
// rather than converted, which would be undefined.
std::uint64_t mediaTimeNanoseconds(ky::MediaClock& clock) {
    const double ns = clock.now() * 1e9;
    if (!(ns > 0)) return 0;
    if (ns >= 18446744073709551615.0) return UINT64_MAX;
    return static_cast<std::uint64_t>(ns);
}

}  // namespace

std::shared_ptr<KYScreenShareBroadcaster> KYScreenShareBroadcaster::initWithOptions(
    std::shared_ptr<KYScreenShareBroadcasterOptions> options, ky::PlatformPtr platform) {
    // Not make_shared: the constructor is private.
    std::shared_ptr<KYScreenShareBroadcaster> self(
        new KYScreenShareBroadcaster(std::move(options), std::move(platform)));
    std::weak_ptr<KYScreenShareBroadcaster> weakSelf = self;
    self->state_->audioReceiverDelegate_ = std::make_shared<KYSrceenAudioReceiverDelegate>();
    self->state_->audioReceiverDelegate_->onReceiveAudioData = [weakSelf](const std::uint8_t* data,
                                                                          std::uint16_t length) {
        if (auto strongSelf = weakSelf.lock()) strongSelf->onReceiveAudioData(data, length);
    };
    self->broadcastStarted();
    if (self->state_->options_ && self->state_->options_->enableDebug())
        self->connectToServer(ky::kDebugHost, ky::kDebugPort);
    self->scheduleLinkTick();
    return self;
}

KYScreenShareBroadcaster::State::State(std::shared_ptr<KYScreenShareBroadcasterOptions> options,
                                       ky::PlatformPtr platform)
    : platform_(std::move(platform)),
      options_(std::move(options)),
      identity_(ky::BroadcastIdentity::make(platform_->clock().now())),
      linkQueue_(platform_->makeSerialQueue(kLinkQueueLabel)) {}

KYScreenShareBroadcaster::KYScreenShareBroadcaster(std::shared_ptr<KYScreenShareBroadcasterOptions> options,
                                                   ky::PlatformPtr platform)
    : state_(std::make_unique<State>(std::move(options), std::move(platform))) {
    const std::optional<std::string> appGroup = state_->options_ ? state_->options_->appGroup : std::nullopt;
    KYLog("appgroup : %@", appGroup);
    state_->userDefaults_ = this->platform().openSharedSettings(appGroup);
    if (auto reason = state_->userDefaults_->unsharedReason())
        KYLog("Screen sharing is unavailable: %@", *reason);
    if (state_->options_) {
        state_->needAudioSampleBuffer_ = state_->options_->needAudioSampleBuffer;
        state_->needMicAudioSampleBuffer_ = state_->options_->needMicAudioSampleBuffer;
        state_->desiredSampleRate_ = state_->options_->desiredSampleRate;
    }
    if (state_->desiredSampleRate_ <= kMinimumSampleRate) state_->desiredSampleRate_ = kDefaultSampleRate;
}

const ky::Platform& KYScreenShareBroadcaster::platform() const {
    return *state_->platform_;
}

KYScreenShareBroadcaster::~KYScreenShareBroadcaster() = default;

void KYScreenShareBroadcaster::broadcastStarted() {
    post(KYRTCScreenShareBroadcastStartedNotification);
}

void KYScreenShareBroadcaster::broadcastPaused() {
    state_->paused_ = true;
    postForBroadcast(KYRTCScreenShareBroadcastPausedNotification);
}

void KYScreenShareBroadcaster::broadcastResumed() {
    state_->paused_ = false;
    postForBroadcast(KYRTCScreenShareBroadcastResumedNotification);
}

void KYScreenShareBroadcaster::broadcastFinished() {
    {
        ky::MutexLock lock(state_->lifecycleMutex_);
        state_->finished_ = true;
    }
    postForBroadcast(KYRTCScreenShareBroadcastFinishedNotification);
    // Dropping the connection disconnects its socket once no send holds it any more.
    state_->serverSocket_.store(nullptr);
    state_->sharedLink_.store(nullptr);
    // A finished broadcaster keeps no frame blocks for a next broadcast that may never come.
    KYSrceenVideoReceiver::releaseKeptBlocks();
}

void KYScreenShareBroadcaster::post(const char* name) const {
    platform().notifications().postNotification(
        ky::notificationName(name, state_->options_ ? state_->options_->appGroup : std::nullopt));
}

void KYScreenShareBroadcaster::postForBroadcast(const char* name) const {
    const std::optional<std::string> appGroup = state_->options_ ? state_->options_->appGroup : std::nullopt;
    ky::NotificationCenter& center = platform().notifications();
    // The group's name first: a host that follows this broadcast has let go of it by the time the
    // broadcast's own name arrives, and so never takes one event twice.
    center.postNotification(ky::notificationName(name, appGroup));
    center.postNotification(ky::broadcastNotificationName(name, appGroup, state_->identity_.id));
}

void KYScreenShareBroadcaster::scheduleLinkTick() {
    const std::weak_ptr<KYScreenShareBroadcaster> weakSelf = weak_from_this();
    state_->linkQueue_->asyncAfter(kAnnounceInterval, [weakSelf] {
        if (auto self = weakSelf.lock()) self->linkTick();
    });
}

void KYScreenShareBroadcaster::linkTick() {
    ky::expectOnQueue(state_->linkQueue_.get(), __func__);
    auto shared = state_->sharedLink_.load();
    if (shared && !shared->isConnected()) {
        // Ended without a word reaching it: it falls back here.
        sharedMemoryFailed(*shared, ky::Error::withDescription(ky::kSharedMemoryErrorDomain,
                                                               ky::SharedMemoryErrorCode::PeerClosed,
                                                               "the shared-memory connection is closed"));
        shared = nullptr;
    }
    const auto connection = state_->serverSocket_.load();
    ky::BroadcasterLinkWatch::Link link;
    link.hasConnection = connection || shared;
    link.connected = shared || (connection && connection->socket->isConnected());
    link.paused = state_->paused_;
    link.lastWriteAt = shared ? shared->lastWriteAt.load() : connection ? connection->lastWriteAt.load() : 0;
    const ky::BroadcasterLinkWatch::Actions actions = state_->linkWatch_.tick(platform().clock().now(), link);
    {
        ky::MutexLock lock(state_->lifecycleMutex_);
        if (state_->finished_) return;
        // A host that is up answers with its address; one that started since learns of the broadcast.
        if (actions.announce) post(KYRTCScreenShareBroadcastStartedNotification);
    }
    if (actions.waitingLine) KYLog("%s", actions.waitingLine->c_str());
    if (actions.keepalive && shared) {
        shared->sendKeepalive(platform().clock().now());
    } else if (actions.keepalive) {
        writeLine(*connection, connection->keepaliveHead);
        state_->counters_.add(state_->counters_.keepalivesWritten);
    }
    scheduleLinkTick();
}

void KYScreenShareBroadcaster::hostPrepareToStart() {
    if (!state_->userDefaults_) return;
    const ky::Value host = state_->userDefaults_->objectForKey(ky::kSettingsHostKey);
    // Narrowed as a signed 32-bit value; connectToServer then takes its low 16 bits.
    const auto port =
        static_cast<std::int32_t>(state_->userDefaults_->objectForKey(ky::kSettingsPortKey).integerValue());
    const ky::Value token = state_->userDefaults_->objectForKey(KYScreenShareTokenKey);
    if (hasLink()) return;
    const std::optional<std::string> tokenText =
        token.isString() ? std::optional<std::string>(token.stringValue()) : std::nullopt;
    if (connectSharedMemory(tokenText)) return;
    if (port == 0) {
        const std::optional<std::string> unshared = state_->userDefaults_->unsharedReason();
        state_->linkWatch_.setWaitReason(
            unshared ? *unshared
                     : "the host answered, but its address could not be read from the "
                       "app group's settings");
        return;
    }
    // A host value that is not text reaches the socket as an empty host, which it refuses at once.
    connectToServer(host.stringValue(), port, tokenText);
}

void KYScreenShareBroadcaster::connectToServer(const std::string& host, std::int32_t port,
                                               std::optional<std::string> token) {
    ky::RecursiveMutexLock dialing(state_->dialMutex_);
    // The old connection leaves first, so no send picks it up from here on.
    state_->serverSocket_.store(nullptr);
    state_->sharedLink_.store(nullptr);
    const ky::Data hello = helloLine(token);
    if (hello.empty()) {
        KYLog("No memory for the hello, not connecting");
        return;
    }
    const ky::Platform& platform = this->platform();
    ky::AsyncSocketPtr socket =
        platform.socketMaker
            ? platform.makeSocket(weak_from_this(), platform.makeSerialQueue(kSocketQueueLabel))
            : nullptr;
    if (!socket) {
        // No connection: the host's next answer dials again.
        KYLog("Client Error connecting: %@",
              ky::Error::withDescription(ky::kSocketErrorDomain, ky::SocketErrorCode::NoSocketMade,
                                         "the platform made no socket"));
        return;
    }
    // Only how many writes went out matters here, and counting them on the socket's own thread spares
    // the delegate queue a wake-up per message.
    socket->countWritesOnly();
    // The screen goes to nobody but this user: a stale address, or the debug port, may be another's.
    if (!socket->requireSameUserPeer()) {
        const ky::Error error =
            ky::Error::withDescription(ky::kSocketErrorDomain, ky::SocketErrorCode::PeerCannotBeChecked,
                                       "the socket cannot tell who owns its peer");
        KYLog("Client Error connecting: %@", error);
        state_->linkWatch_.setWaitReason(error.description());
        return;
    }
    ky::Error error;
    const auto port16 = static_cast<std::uint16_t>(port);
    if (!socket->connectToHost(host, port16, &error)) {
        // No connection: the host's next answer may bring an address that works.
        KYLog("Client Error connecting: %@", error);
        state_->linkWatch_.setWaitReason("the host's address " + host + ":" + std::to_string(port16) +
                                         " could not be dialled: " + error.description());
        return;
    }
    auto connection = std::make_shared<const ky::BroadcasterConnection>(
        socket, host, port16, std::move(token), state_->counters_, platform.clock().now());
    // Queued before the connection is published, so it is the first message on it; the socket holds it
    // back until it knows whose the peer is.
    writeLine(*connection, hello);
    state_->serverSocket_.store(std::move(connection));
}

void KYScreenShareBroadcaster::socketDidConnectToHost(ky::AsyncSocket& sock, const std::string& host,
                                                      std::uint16_t port) {
    (void)sock, (void)host, (void)port;
    KYLog("Client Success %s", __PRETTY_FUNCTION__);
    state_->counters_.add(state_->counters_.connectionsMade);
}

void KYScreenShareBroadcaster::socketDidDisconnect(ky::AsyncSocket& sock,
                                                   const std::optional<ky::Error>& error) {
    if (error)
        KYLog("Client DidDisconnect failed: %@", *error);
    else
        KYLog("Client DidDisconnect success");
    // The ended connection leaves, so sends drop their messages and the next host answer dials again.
    ky::RecursiveMutexLock dialing(state_->dialMutex_);
    if (auto ended = state_->serverSocket_.takeIf(
            [&](const ky::BroadcasterConnection* c) { return c && c->socket.get() == &sock; }))
        connectionEnded(*ended, error);
}

void KYScreenShareBroadcaster::connectionEnded(const ky::BroadcasterConnection& connection,
                                               const std::optional<ky::Error>& error) {
    const std::string peer = connection.host + ":" + std::to_string(connection.port);
    if (error && error->domain == ky::kPeerCheckErrorDomain) {
        state_->counters_.add(state_->counters_.peersRefusedOtherUser);
        KYLog("Refused the peer at %@ before sending anything: %@", peer, *error);
        state_->linkWatch_.setWaitReason("the peer at " + peer + " was refused: " + error->description());
        return;
    }
    state_->linkWatch_.setWaitReason("the connection to " + peer + " ended" +
                                     (error ? ": " + error->description() : std::string()));
}

std::int64_t KYScreenShareBroadcaster::getCurUsedMemory() const {
    return platform().memory().residentBytes();
}

bool KYScreenShareBroadcaster::passesMemoryGuard() const {
    if (state_->options_ && state_->options_->enableDebug()) return true;
    const std::int64_t baseline = evenlyMem_.load(std::memory_order_relaxed);
    if (baseline <= 0) return true;  // no reading: without a baseline it decides nothing
    const std::int64_t m = getCurUsedMemory();
    state_->counters_.resident(m);
    // A shared ring's slots become resident as they are first written, up to the whole ring: memory
    // bounded by design, not the backlog that the growth limit is for. Asked for only above the soft limit.
    auto underPressure = [this, baseline](std::int64_t resident) {
        return resident > kMemoryHardLimit ||
               (resident > kMemorySoftLimit && resident - sharedRingBytes() - baseline > kMemoryGrowthLimit);
    };
    if (!underPressure(m)) return true;
    // Frames written out after a stall leave their memory with the allocator, which may keep it resident
    // (glibc returns heap memory only from the top of the heap); the reading would then stay high and every
    // sample be shed for good. So before shedding, that memory goes back and the reading is taken again.
    platform().memory().returnFreedMemory();
    const std::int64_t again = getCurUsedMemory();
    state_->counters_.resident(again);
    return !underPressure(again);
}

bool KYScreenShareBroadcaster::keepFrame(std::uint64_t now) {
    std::int32_t rate = state_->options_ ? static_cast<std::int32_t>(state_->options_->frameRate()) : 0;
    if (rate <= 0) rate = kFallbackFrameRate;
    const std::int64_t interval = 1000000000 / rate;
    const std::int64_t last = state_->lastTimeInterval_.load(std::memory_order_relaxed);
    // Wrapping arithmetic: the distance between two readings of the clock is never undefined.
    const auto ahead = static_cast<std::int64_t>(static_cast<std::uint64_t>(last) - now);
    const std::uint64_t distance =
        ahead < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(ahead) : static_cast<std::uint64_t>(ahead);
    if (last != 0 && distance < static_cast<std::uint64_t>(2 * interval)) {
        if (ahead > 0) return false;  // early for the schedule
        state_->lastTimeInterval_.store(last + interval, std::memory_order_relaxed);
        return true;
    }
    // First frame, or the schedule is two intervals or more off: start again half an interval ahead.
    state_->lastTimeInterval_.store(static_cast<std::int64_t>(now + static_cast<std::uint64_t>(interval / 2)),
                                    std::memory_order_relaxed);
    return true;
}

void KYScreenShareBroadcaster::sendVideoSampleBuffer(const ky::SampleBuffer& sampleBuffer) {
    if (!sampleBuffer.imageBuffer) return;
    state_->counters_.add(state_->counters_.framesOffered);
    if (!passesMemoryGuard()) return state_->counters_.add(state_->counters_.framesDroppedByMemoryGuard);
    if (!keepFrame(mediaTimeNanoseconds(platform().clock()))) {
        KYLog("drop frame by framerate setting");
        state_->counters_.add(state_->counters_.framesDroppedByFrameRate);
        return;
    }
    // The baseline counts the conversion's own memory, so it is read only after a frame was converted.
    if (sendVideoFrame(*sampleBuffer.imageBuffer, sampleBuffer.orientation) &&
        evenlyMem_.load(std::memory_order_relaxed) <= 0)
        evenlyMem_.store(getCurUsedMemory() - sharedRingBytes(), std::memory_order_relaxed);
}

bool KYScreenShareBroadcaster::sendVideoFrame(const ky::PixelBuffer& pixelBuffer,
                                              const std::optional<ky::Value>& orientation) {
    if (!platform().system().isIOS11OrLater()) return false;
    // A frame with no connection to go out on is not worth its conversion.
    const auto connection = state_->serverSocket_.load();
    const auto shared = connection ? nullptr : state_->sharedLink_.load();
    if (!connection && !shared) {
        state_->counters_.unconnected(ky::MessageKind::Video);
        return false;
    }
    if (shared) return sendVideoIntoSlot(*shared, pixelBuffer, orientation);
    ky::Data i420;
    const ky::Value info = KYSrceenVideoReceiver::createI420VideoFrameFromPixelBuffer(
        pixelBuffer, targetFrameSize(), orientation, &i420, platform().clock());
    // An empty payload would leave the host's reader waiting for 0 bytes; such a message is never sent.
    if (i420.empty()) return false;
    state_->counters_.add(state_->counters_.framesConverted);
    writeMessage(*connection, ky::MessageKind::Video,
                 {connection->videoHead(info, i420.size()), std::move(i420)});
    return true;
}

ky::Size KYScreenShareBroadcaster::targetFrameSize() const {
    return state_->options_ ? state_->options_->targetFrameSize() : ky::Size{};
}

void KYScreenShareBroadcaster::sendAudioAppSampleBuffer(const ky::SampleBuffer& sampleBuffer) {
    if (!state_->needAudioSampleBuffer_) return;
    if (!passesMemoryGuard())
        return state_->counters_.add(state_->counters_.audioBuffersDroppedByMemoryGuard);
    if (!hasLink()) return state_->counters_.add(state_->counters_.audioBuffersDroppedUnconnected);
    state_->counters_.add(state_->counters_.appAudioBuffersTaken);
    if (const auto receiver = audioReceiver())
        receiver->pushAudioCMSampleBuffer(sampleBuffer,
                                          static_cast<std::uint64_t>(state_->desiredSampleRate_), 0);
}

void KYScreenShareBroadcaster::sendAudioMicSampleBuffer(const ky::SampleBuffer& sampleBuffer) {
    if (!state_->needAudioSampleBuffer_ || !state_->needMicAudioSampleBuffer_) return;
    if (!passesMemoryGuard())
        return state_->counters_.add(state_->counters_.audioBuffersDroppedByMemoryGuard);
    if (!hasLink()) return state_->counters_.add(state_->counters_.audioBuffersDroppedUnconnected);
    state_->counters_.add(state_->counters_.micAudioBuffersTaken);
    if (const auto receiver = audioReceiver())
        receiver->pushAudioCMSampleBuffer(sampleBuffer,
                                          static_cast<std::uint64_t>(state_->desiredSampleRate_), 1);
}

void KYScreenShareBroadcaster::onReceiveAudioData(const std::uint8_t* data, std::uint16_t length) {
    if (!data || length == 0) return;
    state_->counters_.add(state_->counters_.audioBlocksMixed);
    if (!platform().system().isIOS11OrLater()) return;
    const auto connection = state_->serverSocket_.load();
    const auto shared = connection ? nullptr : state_->sharedLink_.load();
    if (!connection && !shared) return state_->counters_.unconnected(ky::MessageKind::Audio);
    // The block is valid only during this call; the payload outlives it in the socket's write queue.
    ky::Data payload = ky::Data::copy(data, length);
    if (payload.empty()) {
        KYLog("No memory for an audio block of %u bytes, dropped", length);
        return;
    }
    if (shared) {
        shared->sendAudio(state_->desiredSampleRate_, payload, platform().clock().now());
        return;
    }
    ky::Data head = connection->audioHead(state_->desiredSampleRate_, payload.size());
    writeMessage(*connection, ky::MessageKind::Audio, {std::move(head), std::move(payload)});
}

std::shared_ptr<KYSrceenAudioReceiver> KYScreenShareBroadcaster::audioReceiver() {
    try {
        std::call_once(state_->audioReceiverOnce_, [this] {
            auto receiver = std::make_shared<KYSrceenAudioReceiver>();
            receiver->setDelegate(state_->audioReceiverDelegate_);
            state_->audioReceiver_.store(std::move(receiver));
        });
    } catch (const std::bad_alloc&) {
        // Not made, so the next buffer tries again.
        KYLog("No memory for the audio receiver, audio buffer dropped");
    }
    return state_->audioReceiver_.load();
}

bool KYScreenShareBroadcaster::hasAudioReceiver() const {
    return state_->audioReceiver_.load() != nullptr;
}

const std::shared_ptr<KYScreenShareBroadcasterOptions>& KYScreenShareBroadcaster::options() const {
    return state_->options_;
}

const ky::BroadcastIdentity& KYScreenShareBroadcaster::identity() const {
    return state_->identity_;
}

const ky::SharedSettingsPtr& KYScreenShareBroadcaster::userDefaults() const {
    return state_->userDefaults_;
}

bool KYScreenShareBroadcaster::needAudioSampleBuffer() const {
    return state_->needAudioSampleBuffer_;
}

bool KYScreenShareBroadcaster::needMicAudioSampleBuffer() const {
    return state_->needMicAudioSampleBuffer_;
}

std::int32_t KYScreenShareBroadcaster::desiredSampleRate() const {
    return state_->desiredSampleRate_;
}

std::int64_t KYScreenShareBroadcaster::lastTimeInterval() const {
    return state_->lastTimeInterval_.load(std::memory_order_relaxed);
}

ky::AsyncSocketPtr KYScreenShareBroadcaster::serverSocket() const {
    auto connection = state_->serverSocket_.load();
    return connection ? connection->socket : nullptr;
}

void KYScreenShareBroadcaster::writeMessage(const ky::BroadcasterConnection& connection, ky::MessageKind kind,
                                            const ky::FrameMessage& message) {
    if (message.head.empty()) {
        KYLog("No memory for a message's header, dropped");
        return;
    }
    ++connection.writesQueued;  // before the write, whose completion may come at once
    connection.socket->writeData(message.head, message.payload, -1,
                                 static_cast<std::int64_t>(message.size()));
    connection.lastWriteAt.store(platform().clock().now(), std::memory_order_relaxed);
    state_->counters_.wrote(kind, message.size());
}

void KYScreenShareBroadcaster::writeLine(const ky::BroadcasterConnection& connection, const ky::Data& head) {
    if (head.empty()) return;  // no memory for it: the next tick tries again
    ++connection.writesQueued;
    connection.socket->writeData(head, -1, static_cast<std::int64_t>(head.size()));
    connection.lastWriteAt.store(platform().clock().now(), std::memory_order_relaxed);
}

KYScreenShareBroadcasterStatistics KYScreenShareBroadcaster::statistics() const {
    using Link = KYScreenShareBroadcasterConnectionState;
    KYScreenShareBroadcasterStatistics s = state_->counters_.snapshot();
    const auto connection = state_->serverSocket_.load();
    const auto shared = state_->sharedLink_.load();
    s.sharedMemoryTransport = shared != nullptr;
    ky::MutexLock lock(state_->lifecycleMutex_);
    if (state_->finished_)
        s.connectionState = Link::Finished;
    else if (shared)
        s.connectionState = shared->isConnected() ? Link::Connected : Link::Unconnected;
    else if (connection)
        s.connectionState = connection->socket->isConnected() ? Link::Connected : Link::Connecting;
    return s;
}
