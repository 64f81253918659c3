#include "RURedOvarazEda/Host/KYScreenShareHost.h"
#include "RURedOvarazEda/Host/KYScreenShareHostState.h"

#include <utility>

#include "RURedOvarazEda/Core/KYErrorDomains.h"
#include "RURedOvarazEda/Link/KYPeerToken.h"
#include "RURedOvarazEda/Link/KYScreenShareKeys.h"
#include "RURedOvarazEda/Link/KYScreenShareNotifications.h"
#include "RURedOvarazEda/Link/KYSlotMessages.h"
#include "RURedOvarazEda/Platform/KYLog.h"

using ky::Value;

std::shared_ptr<KYScreenShareHost> KYScreenShareHost::sharedInstance() {
    // Never destroyed, as a process-wide singleton should not be: its teardown would otherwise race the
    // destruction of the platform's own statics at exit.
    static const auto* instance = new std::shared_ptr<KYScreenShareHost>(make());
    // The caller gets a copy; the static one keeps its reference, so this instance's destructor
    // never runs.
    return *instance;
}

std::shared_ptr<KYScreenShareHost> KYScreenShareHost::make(ky::PlatformPtr platform) {
    return std::shared_ptr<KYScreenShareHost>(new KYScreenShareHost(std::move(platform)));
}

KYScreenShareHost::KYScreenShareHost(ky::PlatformPtr platform)
    : state_(std::make_unique<State>(std::move(platform))) {}

const ky::Platform& KYScreenShareHost::platform() const {
    return *state_->platform_;
}

KYScreenShareHost::~KYScreenShareHost() {
    // Observations go first, so that no callback finds the host half torn down.
    removeObservations();
    dropListener();
    freeShareAudioObject();
}

// MARK: lifecycle and signalling

void KYScreenShareHost::setupScreenshareOptions(std::shared_ptr<KYScreenShareHostOptions> options) {
    const std::optional<std::string> appGroup = options ? options->appGroup : std::nullopt;
    KYLog("Host App Group: %@", appGroup);
    removeObservations();
    // Its own notifications went with the observations; its broadcaster, dialling the new listener
    // again, is followed anew.
    stopFollowing();

    const ky::Platform& platform = this->platform();
    ky::SharedSettingsPtr settings = platform.openSharedSettings(appGroup);
    if (auto reason = settings->unsharedReason()) KYLog("Screen sharing is unavailable: %@", *reason);
    std::shared_ptr<ky::NotificationCenter> center = platform.notificationCenter;
    std::vector<ky::SharedSettings::ObservationId> observations;
    const std::weak_ptr<KYScreenShareHost> weakSelf = weak_from_this();
    for (const char* key : {KYScreenShareVideoFrameKey, KYScreenShareAudioAppFrameKey})
        observations.push_back(
            settings->addObserver(key, [weakSelf](const std::string& keyPath, const Value& v) {
                if (auto self = weakSelf.lock()) self->observeValueForKeyPath(keyPath, v);
            }));
    {
        ky::MutexLock lock(state_->configMutex_);
        state_->options_ = std::move(options);
        state_->userDefaults_ = settings;
        state_->observedCenter_ = center;
        state_->settingsObservations_ = std::move(observations);
    }
    center->addObserver(this, &broadcastStartedCallback,
                        ky::notificationName(KYRTCScreenShareBroadcastStartedNotification, appGroup));
    center->addObserver(this, &broadcastFinishedCallback,
                        ky::notificationName(KYRTCScreenShareBroadcastFinishedNotification, appGroup));
    center->addObserver(this, &broadcastPausedCallback,
                        ky::notificationName(KYRTCScreenShareBroadcastPausedNotification, appGroup));
    center->addObserver(this, &broadcastResumedCallback,
                        ky::notificationName(KYRTCScreenShareBroadcastResumedNotification, appGroup));
    startListenServer();
}

// Takes what it needs under the lock and unregisters after releasing it, since callbacks take the
// same mutex through delegate(). The swap empties the list, so a repeated call removes no settings
// observer twice.
void KYScreenShareHost::removeObservations() {
    ky::SharedSettingsPtr settings;
    std::shared_ptr<ky::NotificationCenter> center;
    std::vector<ky::SharedSettings::ObservationId> observations;
    {
        ky::MutexLock lock(state_->configMutex_);
        settings = state_->userDefaults_;
        center = state_->observedCenter_;
        observations.swap(state_->settingsObservations_);
    }
    if (settings)
        for (auto id : observations) settings->removeObserver(id);
    if (center) center->removeEveryObserver(this);
}

void KYScreenShareHost::launchBroadcaster() {}

// This only posts the request. The broadcast stays live here, token included, until the finish
// notification arrives.
void KYScreenShareHost::stopBroadcaster() {
    post(KYRTCScreenShareHostRequestStopNotification);
}

bool KYScreenShareHost::onBroadcastStarted() {
    if (!serverSocket()) startListenServer();
    const ky::AsyncSocketPtr server = serverSocket();

    // The token lives as long as the broadcast: a broadcaster that dials again (its connection dropped, or
    // this host is new) must find the one its headers carry.
    bool began = false;
    std::string token;
    {
        ky::MutexLock lock(state_->configMutex_);
        if (!state_->broadcastLive_) {
            ky::Error error;
            std::optional<std::string> drawn = ky::makePeerToken(&error);
            if (!drawn) KYLog("peer token unavailable, every header will be refused:%@", error);
            state_->peerToken_->store(std::make_shared<const std::string>(drawn.value_or("")));
            state_->broadcastLive_ = began = true;
            ++state_->linkGeneration_;
        }
        if (auto live = state_->peerToken_->load()) token = *live;
    }
    if (began) ++state_->counters_->broadcastsStarted;
    bool published = true;
    if (const ky::SharedSettingsPtr settings = userDefaults()) {
        const std::string host = server ? server->localHost() : std::string();
        const std::shared_ptr<ky::HostSharedMemoryLink> link = sharedLink();
        const std::shared_ptr<KYScreenShareHostOptions> o = options();
        // The path before the address: a broadcaster that reads the port (it reads it first) finds the
        // path of this host beside it, never a port of this host with the path of the last.
        published =
            settings->setValue(token.empty() ? Value() : Value(token), KYScreenShareTokenKey) &&
            settings->setValue(link && o ? Value(o->sharedMemoryFramesHeld) : Value(),
                               ky::kSettingsSharedMemoryFramesHeldKey) &&
            settings->setValue(link ? Value(link->path()) : Value(), ky::kSettingsSharedMemoryPathKey) &&
            settings->setValue(host.empty() ? Value() : Value(host), ky::kSettingsHostKey) &&
            settings->setValue(Value(server ? int{server->localPort()} : 0), ky::kSettingsPortKey);
    }
    // A host-did-start now would send the broadcaster to whatever address the settings still hold: a
    // host that is gone, whose port anyone may have taken since.
    if (!published) {
        addressNotPublished();
        return began;
    }
    {
        ky::MutexLock lock(state_->configMutex_);
        state_->publishFailureTold_ = false;  // a later failure is news again
    }
    post(KYRTCScreenShareHostDidStartNotification);
    return began;
}

void KYScreenShareHost::addressNotPublished() {
    ++state_->counters_->addressPublishFailures;
    bool tell = false;
    {
        ky::MutexLock lock(state_->configMutex_);
        tell = !std::exchange(state_->publishFailureTold_, true);
    }
    if (!tell) return;  // the broadcaster asks again twice a second: one line and one call a broadcast
    const ky::Error error = ky::Error::withDescription(
        ky::kSettingsErrorDomain, ky::SettingsErrorCode::AddressNotPublished,
        "the host's address could not be written to the app group's settings, so the broadcaster is not "
        "told to connect");
    KYLog("Host address not published, host-did-start not posted: %@", error);
    if (auto d = delegate(); d && d->onPublishFailed) d->onPublishFailed(error);
}

// Pausing and resuming change no state in these two methods; the static callbacks pass the event
// on to the delegate.
void KYScreenShareHost::onBroadcastPaused() {}

void KYScreenShareHost::onBroadcastResumed() {}

void KYScreenShareHost::onBroadcastFinished() {
    std::shared_ptr<const std::string> finishedToken;
    {
        ky::MutexLock lock(state_->configMutex_);
        state_->broadcastLive_ = false;
        state_->publishFailureTold_ = false;
        finishedToken = state_->peerToken_->load();
        ++state_->linkGeneration_;
    }
    ++state_->counters_->broadcastsFinished;
    stopFollowing();
    // A stale token in the settings would only let a stranger that read it pass for the next broadcast.
    if (const ky::SharedSettingsPtr settings = userDefaults())
        settings->removeObjectForKey(KYScreenShareTokenKey);
    // The notification may overtake the broadcaster's last frames: the token admits them while the
    // delegate, which may wait for them, hears of the finish.
    if (auto d = delegate(); d && d->onBroadcastFinished) d->onBroadcastFinished();
    {
        ky::MutexLock lock(state_->configMutex_);
        // Unless a new broadcast has drawn its own meanwhile.
        if (state_->peerToken_->load() == finishedToken) state_->peerToken_->store(nullptr);
    }
    cleanup();
}

void KYScreenShareHost::cleanup() {
    dropListener();
    freeShareAudioObject();
}

// The observer is the pointer that setup registered as this. The shared pointer returned keeps the
// host alive until the callback ends, even if the last other owner lets go meanwhile.
std::shared_ptr<KYScreenShareHost> KYScreenShareHost::hostFor(void* observer) {
    // Null while the host is being destroyed: its destructor removes the observations first thing.
    return static_cast<KYScreenShareHost*>(observer)->weak_from_this().lock();
}

void KYScreenShareHost::broadcastStartedCallback(ky::NotificationCenter&, void* observer, const std::string&,
                                                 const void*, const Value*) {
    auto self = hostFor(observer);
    if (!self) return;
    self->pruneStaleObservations();
    // A repeat for the live broadcast only republishes: the delegate heard of it already.
    if (!self->onBroadcastStarted()) return;
    if (auto d = self->delegate(); d && d->onBroadcastStarted) d->onBroadcastStarted();
}

void KYScreenShareHost::broadcastFinishedCallback(ky::NotificationCenter&, void* observer,
                                                  const std::string& name, const void*, const Value*) {
    auto self = hostFor(observer);
    if (!self) return;
    self->pruneStaleObservations();
    // Another broadcaster of the group finishing leaves the one followed alone.
    if (self->concernsFollowedBroadcast(KYRTCScreenShareBroadcastFinishedNotification, name))
        self->onBroadcastFinished();
}

void KYScreenShareHost::broadcastPausedCallback(ky::NotificationCenter&, void* observer,
                                                const std::string& name, const void*, const Value*) {
    auto self = hostFor(observer);
    if (!self) return;
    self->pruneStaleObservations();
    if (!self->concernsFollowedBroadcast(KYRTCScreenShareBroadcastPausedNotification, name)) return;
    {
        ky::MutexLock lock(self->state_->configMutex_);
        self->state_->paused_ = true;
    }
    self->onBroadcastPaused();
    if (auto d = self->delegate(); d && d->onBroadcastPaused) d->onBroadcastPaused();
}

void KYScreenShareHost::broadcastResumedCallback(ky::NotificationCenter&, void* observer,
                                                 const std::string& name, const void*, const Value*) {
    auto self = hostFor(observer);
    if (!self) return;
    self->pruneStaleObservations();
    if (!self->concernsFollowedBroadcast(KYRTCScreenShareBroadcastResumedNotification, name)) return;
    {
        ky::MutexLock lock(self->state_->configMutex_);
        self->state_->paused_ = false;
    }
    // The silence of the pause is not the broadcaster's: it counts from now.
    self->state_->lastHeardAt_ = self->platform().clock().now();
    self->onBroadcastResumed();
    if (auto d = self->delegate(); d && d->onBroadcastResumed) d->onBroadcastResumed();
}

// The delegate is looked up at each change, so replacing the options takes effect at once. A
// change is dropped when there is no delegate or its handler is unset.
void KYScreenShareHost::observeValueForKeyPath(const std::string& keyPath, const Value& newValue) {
    auto d = delegate();
    if (!d) return;
    if (keyPath == KYScreenShareVideoFrameKey) {
        if (d->onReceiveVideoFrameInfo) d->onReceiveVideoFrameInfo(newValue);
    } else if (keyPath == KYScreenShareAudioAppFrameKey) {
        if (d->onReceiveAudioFrameInfo) d->onReceiveAudioFrameInfo(newValue);
    }
}

// options() has released the lock by the time the delegate is fetched; the returned pointer keeps
// the delegate alive during the call.
std::shared_ptr<KYScreenShareHostDelegate> KYScreenShareHost::delegate() const {
    auto o = options();
    return o ? o->delegate() : nullptr;
}

void KYScreenShareHost::post(const char* name) const {
    std::shared_ptr<ky::NotificationCenter> center;
    std::optional<std::string> appGroup;
    {
        ky::MutexLock lock(state_->configMutex_);
        center = state_->observedCenter_ ? state_->observedCenter_ : platform().notificationCenter;
        if (state_->options_) appGroup = state_->options_->appGroup;
    }
    center->postNotification(ky::notificationName(name, appGroup));
}

// MARK: properties

std::shared_ptr<KYScreenShareHostOptions> KYScreenShareHost::options() const {
    ky::MutexLock lock(state_->configMutex_);
    return state_->options_;
}

ky::SharedSettingsPtr KYScreenShareHost::userDefaults() const {
    ky::MutexLock lock(state_->configMutex_);
    return state_->userDefaults_;
}

ky::SerialQueuePtr KYScreenShareHost::socketDelegateQueue() const {
    ky::MutexLock lock(state_->socketMutex_);
    return state_->socketQueue_;
}

ky::SerialQueuePtr KYScreenShareHost::currentListenersQueue() const {
    ky::SerialQueuePtr queue = socketDelegateQueue();
    return queue && queue->isCurrent() ? queue : nullptr;
}

ky::AsyncSocketPtr KYScreenShareHost::serverSocket() const {
    ky::MutexLock lock(state_->socketMutex_);
    return state_->serverSocket_;
}

// Returns a copy of the list, so the caller can walk it without the lock; connections added or
// removed later do not show in it.
std::vector<ky::AsyncSocketPtr> KYScreenShareHost::clientSocket() const {
    ky::MutexLock lock(state_->socketMutex_);
    return state_->clientSocket_;
}

bool KYScreenShareHost::broadcastLive() const {
    ky::MutexLock lock(state_->configMutex_);
    return state_->broadcastLive_;
}

std::int64_t KYScreenShareHost::timeout() const {
    return state_->timeout_.load();
}

KYScreenShareHostStatistics KYScreenShareHost::statistics() const {
    return state_->counters_->snapshot();
}
