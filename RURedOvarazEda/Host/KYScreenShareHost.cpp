#include "Host/KYScreenShareHost.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "Broadcast/KYScreen/AudioUtil/CDataRingBuffer.h"
#include "Host/KYPeerToken.h"
#include "Link/KYScreenShareKeys.h"
#include "Link/KYScreenShareNotifications.h"
#include "Platform/KYLog.h"

using ky::FrameMessageReader;
using ky::Value;

namespace {

constexpr const char* kSocketQueueLabel = "screen.host.socket.data.queue";
constexpr const char* kLockQueueLabel = "screen.host.buffer.lock.queue";

// Image orientation codes (as the screen recorder reports them) that turn the picture.
constexpr std::uint32_t kOrientationRight = 6;  // rotation 270
constexpr std::uint32_t kOrientationLeft = 8;   // rotation 90

// Stored audio beyond this many bytes per (sample rate x channels), 100 s of 16-bit samples, makes a store
// drop the oldest bytes first.
constexpr std::int64_t kBacklogBytesPerRateChannel = 200;

// A header number read for a property of type T: a number whose integer part (toward zero) lies in T's
// range. Anything else (text, null, a number out of range) reads as 0.
template <typename T>
T numberEntry(const Value& value) {
    if (!value.isNumber()) return 0;
    if (value.kind() == Value::Kind::Double) {
        const double whole = std::trunc(value.doubleValue());
        // T's maximum + 1 is a power of two, exact as a double.
        const double above = 2.0 * static_cast<double>(std::numeric_limits<T>::max() / 2 + 1);
        if (!(whole >= static_cast<double>(std::numeric_limits<T>::min()) && whole < above)) return 0;
        return static_cast<T>(whole);
    }
    const std::int64_t integer = value.integerValue();
    return std::in_range<T>(integer) ? static_cast<T>(integer) : 0;
}

const ky::Data* payloadOf(const Value& message) {
    const Value* data = message.find(KYScreenShareVideoFrameDataKey);  // the audio key is the same string
    return data && data->isData() ? &data->dataValue() : nullptr;
}

// Whether `held` bytes exceed rate x channels x 200. A negative product never does; one above the ring's
// capacity cannot be exceeded either, which keeps the multiplication in range.
bool exceedsBacklogBound(std::uint32_t held, std::int32_t rate, std::int32_t channels) {
    const std::int64_t perSecond = std::int64_t{rate} * channels;
    return perSecond >= 0 && perSecond <= std::int64_t{ky::kRingBufferMaxCapacity} &&
           std::int64_t{held} > perSecond * kBacklogBytesPerRateChannel;
}

const char* const kLifecycleNotifications[] = {
    KYRTCScreenShareBroadcastStartedNotification, KYRTCScreenShareBroadcastFinishedNotification,
    KYRTCScreenShareBroadcastPausedNotification, KYRTCScreenShareBroadcastResumedNotification};

}  // namespace

std::shared_ptr<KYScreenShareHost> KYScreenShareHost::sharedInstance() {
    // Never destroyed, as a process-wide singleton should not be: its teardown would otherwise race the
    // destruction of the platform's own statics at exit.
    static const auto* instance =
        new std::shared_ptr<KYScreenShareHost>(std::make_shared<KYScreenShareHost>());
    return *instance;
}

KYScreenShareHost::KYScreenShareHost() = default;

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

    const ky::Platform& platform = ky::Platform::current();
    ky::SharedSettingsPtr settings = platform.openSharedSettings(appGroup);
    std::shared_ptr<ky::NotificationCenter> center = platform.notificationCenter;
    std::vector<ky::SharedSettings::ObservationId> observations;
    const std::weak_ptr<KYScreenShareHost> weakSelf = weak_from_this();
    if (settings) {
        for (const char* key : {KYScreenShareVideoFrameKey, KYScreenShareAudioAppFrameKey})
            observations.push_back(
                settings->addObserver(key, [weakSelf](const std::string& keyPath, const Value& v) {
                    if (auto self = weakSelf.lock()) self->observeValueForKeyPath(keyPath, v);
                }));
    }
    {
        std::lock_guard<std::mutex> lock(configMutex_);
        options_ = std::move(options);
        userDefaults_ = settings;
        observedCenter_ = center;
        settingsObservations_ = std::move(observations);
    }
    center->addObserver(this, &broadcastStartedCallback, KYRTCScreenShareBroadcastStartedNotification);
    center->addObserver(this, &broadcastFinishedCallback, KYRTCScreenShareBroadcastFinishedNotification);
    center->addObserver(this, &broadcastPausedCallback, KYRTCScreenShareBroadcastPausedNotification);
    center->addObserver(this, &broadcastResumedCallback, KYRTCScreenShareBroadcastResumedNotification);
    startListenServer();
}

void KYScreenShareHost::removeObservations() {
    ky::SharedSettingsPtr settings;
    std::shared_ptr<ky::NotificationCenter> center;
    std::vector<ky::SharedSettings::ObservationId> observations;
    {
        std::lock_guard<std::mutex> lock(configMutex_);
        settings = userDefaults_;
        center = observedCenter_;
        observations.swap(settingsObservations_);
    }
    if (settings)
        for (auto id : observations) settings->removeObserver(id);
    if (center)
        for (const char* name : kLifecycleNotifications) center->removeObserver(this, name);
}

void KYScreenShareHost::launchBroadcaster() {}

void KYScreenShareHost::stopBroadcaster() {
    notificationCenter()->postNotification(KYRTCScreenShareHostRequestStopNotification);
}

void KYScreenShareHost::onBroadcastStarted() {
    if (!serverSocket()) startListenServer();
    const ky::AsyncSocketPtr server = serverSocket();

    // A token per broadcast, in place before the broadcaster can learn the address.
    ky::Error error;
    const std::optional<std::string> token = ky::makePeerToken(&error);
    if (!token) KYLog("peer token unavailable, every header will be refused:%@", error);
    {
        std::lock_guard<std::mutex> lock(configMutex_);
        peerToken_ = token.value_or("");
    }
    if (const ky::SharedSettingsPtr settings = userDefaults()) {
        settings->setValue(token ? Value(*token) : Value(), KYScreenShareTokenKey);
        const std::string host = server ? server->localHost() : std::string();
        settings->setValue(host.empty() ? Value() : Value(host), ky::kSettingsHostKey);
        settings->setValue(Value(server ? int{server->localPort()} : 0), ky::kSettingsPortKey);
    }
    notificationCenter()->postNotification(KYRTCScreenShareHostDidStartNotification);
}

void KYScreenShareHost::onBroadcastPaused() {}

void KYScreenShareHost::onBroadcastResumed() {}

void KYScreenShareHost::onBroadcastFinished() {
    if (auto d = delegate(); d && d->onBroadcastFinished) d->onBroadcastFinished();
    cleanup();
}

void KYScreenShareHost::cleanup() {
    dropListener();
    freeShareAudioObject();
}

std::shared_ptr<KYScreenShareHost> KYScreenShareHost::hostFor(void* observer) {
    // Null while the host is being destroyed: its destructor removes the observations first thing.
    return static_cast<KYScreenShareHost*>(observer)->weak_from_this().lock();
}

void KYScreenShareHost::broadcastStartedCallback(ky::NotificationCenter&, void* observer, const std::string&,
                                                 const void*, const Value*) {
    auto self = hostFor(observer);
    if (!self) return;
    self->onBroadcastStarted();
    if (auto d = self->delegate(); d && d->onBroadcastStarted) d->onBroadcastStarted();
}

void KYScreenShareHost::broadcastFinishedCallback(ky::NotificationCenter&, void* observer, const std::string&,
                                                  const void*, const Value*) {
    if (auto self = hostFor(observer)) self->onBroadcastFinished();
}

void KYScreenShareHost::broadcastPausedCallback(ky::NotificationCenter&, void* observer, const std::string&,
                                                const void*, const Value*) {
    auto self = hostFor(observer);
    if (!self) return;
    self->onBroadcastPaused();
    if (auto d = self->delegate(); d && d->onBroadcastPaused) d->onBroadcastPaused();
}

void KYScreenShareHost::broadcastResumedCallback(ky::NotificationCenter&, void* observer, const std::string&,
                                                 const void*, const Value*) {
    auto self = hostFor(observer);
    if (!self) return;
    self->onBroadcastResumed();
    if (auto d = self->delegate(); d && d->onBroadcastResumed) d->onBroadcastResumed();
}

void KYScreenShareHost::observeValueForKeyPath(const std::string& keyPath, const Value& newValue) {
    auto d = delegate();
    if (!d) return;
    if (keyPath == KYScreenShareVideoFrameKey) {
        if (d->onReceiveVideoFrameInfo) d->onReceiveVideoFrameInfo(newValue);
    } else if (keyPath == KYScreenShareAudioAppFrameKey) {
        if (d->onReceiveAudioFrameInfo) d->onReceiveAudioFrameInfo(newValue);
    }
}

std::shared_ptr<KYScreenShareHostDelegate> KYScreenShareHost::delegate() const {
    auto o = options();
    return o ? o->delegate.load().lock() : nullptr;
}

std::shared_ptr<ky::NotificationCenter> KYScreenShareHost::notificationCenter() const {
    std::lock_guard<std::mutex> lock(configMutex_);
    return observedCenter_ ? observedCenter_ : ky::Platform::current().notificationCenter;
}

// MARK: listener and reader

void KYScreenShareHost::startListenServer() {
    dropListener();
    timeout_ = -1;
    const ky::Platform& platform = ky::Platform::current();
    if (!platform.socketMaker) {
        KYLog("Server open failed:%@",
              ky::Error::withDescription("ky.socket", 1, "no socket library on this platform"));
        return;
    }
    ky::SerialQueuePtr queue = platform.makeSerialQueue(kSocketQueueLabel);
    ky::AsyncSocketPtr socket = platform.makeSocket(weak_from_this(), queue);
    {
        std::lock_guard<std::mutex> lock(socketMutex_);
        socketQueue_ = std::move(queue);
        serverSocket_ = socket;
        clientSocket_.clear();
    }
    auto o = options();
    ky::Error error;
    if (!socket->acceptOnLoopback(o && o->enableDebug ? ky::kDebugPort : 0, &error))
        KYLog("Server open failed:%@", error);
    else
        KYLog("Server listen on port:%d", socket->localPort());
}

void KYScreenShareHost::dropListener() {
    ky::SerialQueuePtr queue;
    ky::AsyncSocketPtr server;
    {
        std::lock_guard<std::mutex> lock(socketMutex_);
        queue = socketQueue_;
        server = serverSocket_;
    }
    if (!server) return;
    // On the listener's own queue, so that no socket callback runs meanwhile.
    queue->sync([&] {
        server->disconnect();
        std::vector<ky::AsyncSocketPtr> dropped;
        {
            std::lock_guard<std::mutex> lock(socketMutex_);
            dropped.swap(clientSocket_);
            if (serverSocket_ == server) serverSocket_ = nullptr;
        }
        for (const auto& connection : dropped) connection->disconnect();
    });
}

bool KYScreenShareHost::holdsConnection(const ky::AsyncSocket& sock) const {
    std::lock_guard<std::mutex> lock(socketMutex_);
    return std::any_of(clientSocket_.begin(), clientSocket_.end(),
                       [&](const ky::AsyncSocketPtr& held) { return held.get() == &sock; });
}

void KYScreenShareHost::socketDidAcceptNewSocket(ky::AsyncSocket& sock, const ky::AsyncSocketPtr& newSocket) {
    std::vector<ky::AsyncSocketPtr> replaced;
    bool current = false;
    {
        std::lock_guard<std::mutex> lock(socketMutex_);
        current = &sock == serverSocket_.get();
        if (current) {
            replaced.swap(clientSocket_);
            clientSocket_.push_back(newSocket);
        }
    }
    if (!current) {
        // An accept that a dropped listener had under way.
        newSocket->disconnect();
        return;
    }
    for (const auto& connection : replaced) connection->disconnect();
    const FrameMessageReader::Read first = reader_.start();
    if (auto queue = existingLockQueue()) queue->sync([this] { emptyRingOnLockQueue(); });
    queueRead(*newSocket, first);
}

void KYScreenShareHost::socketDidReadData(ky::AsyncSocket& sock, const ky::Data& data, std::int64_t tag) {
    if (!holdsConnection(sock)) return;
    FrameMessageReader::Step step = reader_.didRead(data, tag, admission());
    if (step.closeConnection) {
        std::vector<ky::AsyncSocketPtr> rejected;
        {
            std::lock_guard<std::mutex> lock(socketMutex_);
            auto held = std::stable_partition(clientSocket_.begin(), clientSocket_.end(),
                                              [&](const ky::AsyncSocketPtr& c) { return c.get() != &sock; });
            rejected.assign(held, clientSocket_.end());
            clientSocket_.erase(held, clientSocket_.end());
        }
        for (const auto& connection : rejected) connection->disconnect();
        return;
    }
    // The delegate returns before the next read is queued: a slow delegate slows reading, skips nothing.
    if (step.message) dispatchMessage(*step.message);
    for (const auto& read : step.reads) queueRead(sock, read);
}

void KYScreenShareHost::socketDidWriteData(ky::AsyncSocket& sock, std::int64_t tag) {
    KYLog("Server didWriteDataWithTag %s", __func__);
    if (holdsConnection(sock)) queueRead(sock, reader_.readAfterWrite(tag));
}

void KYScreenShareHost::queueRead(ky::AsyncSocket& sock, const FrameMessageReader::Read& read) {
    const double seconds = static_cast<double>(timeout_.load());
    switch (read.kind) {
        case FrameMessageReader::Read::Kind::Line:
            sock.readDataToData(ky::CRLFData(), seconds, ky::kMaxHeaderLineLength, read.tag);
            break;
        case FrameMessageReader::Read::Kind::Length:
            sock.readDataToLength(read.length, seconds, read.tag);
            break;
        case FrameMessageReader::Read::Kind::Available:
            sock.readData(seconds, read.tag);
            break;
    }
}

FrameMessageReader::Admission KYScreenShareHost::admission() const {
    std::lock_guard<std::mutex> lock(configMutex_);
    return {peerToken_, options_ && options_->enableDebug};
}

void KYScreenShareHost::dispatchMessage(const Value& message) {
    const std::string& type = message[KYScreenShareFrameDataTypeKey].stringValue();
    const auto d = delegate();
    if (type == KYScreenShareAudioAppFrameKey) {
        if (d && d->onReceiveAudioFrameInfo)
            d->onReceiveAudioFrameInfo(message);
        else if (d && d->onReceiveAudioFrame)
            d->onReceiveAudioFrame(ConvertToAudioFrame(message));
        else
            storeAudioData(message);
    } else if (type == KYScreenShareVideoFrameKey) {
        if (d && d->onReceiveVideoFrameInfo)
            d->onReceiveVideoFrameInfo(message);
        else if (d && d->onReceiveVideoFrame)
            d->onReceiveVideoFrame(ConvertToVideoFrame(message));
    }
}

// MARK: frame objects

std::shared_ptr<KYScreenShareVideoFrame> KYScreenShareHost::ConvertToVideoFrame(const Value& message) {
    auto frame = std::make_shared<KYScreenShareVideoFrame>();
    frame->width = std::max(0, numberEntry<std::int32_t>(message[KYScreenShareVideoFrameWidthKey]));
    frame->height = std::max(0, numberEntry<std::int32_t>(message[KYScreenShareVideoFrameHeightKey]));
    if (const ky::Data* data = payloadOf(message)) frame->videoData = *data;
    frame->timeStamp = numberEntry<std::uint64_t>(message[KYScreenShareVideoFrameTimestampKey]);
    switch (numberEntry<std::uint32_t>(message[KYScreenShareVideoFrameOrientationKey])) {
        case kOrientationRight:
            frame->rotation = 270;
            break;
        case kOrientationLeft:
            frame->rotation = 90;
            break;
        default:
            break;
    }
    return frame;
}

std::shared_ptr<KYScreenShareAudioFrame> KYScreenShareHost::ConvertToAudioFrame(const Value& message) {
    auto frame = std::make_shared<KYScreenShareAudioFrame>();
    const auto sampleRate = numberEntry<std::int32_t>(message[KYScreenShareAudioSampleRateKey]);
    const auto channels = numberEntry<std::int32_t>(message[KYScreenShareAudioChannelsPerFrameKey]);
    const ky::Data* data = payloadOf(message);
    const std::size_t length = data ? data->size() : 0;
    // Two bytes per 16-bit sample.
    frame->samplesPerChannel =
        channels > 0 ? static_cast<std::uint32_t>(length / static_cast<std::size_t>(channels) / 2) : 0;
    frame->sampleRate = sampleRate;
    frame->channels = channels;
    if (data) frame->audioData = *data;
    return frame;
}

// MARK: audio store and pull

ky::SerialQueuePtr KYScreenShareHost::buffer_lock_queue() {
    std::lock_guard<std::mutex> lock(lockQueueMutex_);
    if (!buffer_lock_queue_) buffer_lock_queue_ = ky::Platform::current().makeSerialQueue(kLockQueueLabel);
    return buffer_lock_queue_;
}

ky::SerialQueuePtr KYScreenShareHost::existingLockQueue() {
    std::lock_guard<std::mutex> lock(lockQueueMutex_);
    return buffer_lock_queue_;  // no ring exists without it
}

void KYScreenShareHost::createRingOnLockQueue() {
    if (audioRingBuffer_)
        audioRingBuffer_->Cleanup();
    else
        audioRingBuffer_ = std::make_unique<CDataRingBuffer>(ky::kRingBufferMaxCapacity);
    audioRingBuffer_->Reset();
}

void KYScreenShareHost::emptyRingOnLockQueue() {
    if (!audioRingBuffer_) return;
    audioRingBuffer_->Cleanup();
    audioRingBuffer_->Reset();
}

void KYScreenShareHost::createShareAudioObject() {
    buffer_lock_queue()->sync([this] { createRingOnLockQueue(); });
}

void KYScreenShareHost::freeShareAudioObject() {
    auto queue = existingLockQueue();
    if (!queue) return;
    queue->sync([this] {
        if (audioRingBuffer_) {
            audioRingBuffer_->Cleanup();
            audioRingBuffer_.reset();
        }
        std::vector<std::uint8_t>().swap(tempBuffer_);
    });
}

void KYScreenShareHost::storeAudioData(const Value& message) {
    const auto rate = numberEntry<std::int32_t>(message[KYScreenShareAudioSampleRateKey]);
    const auto channels = numberEntry<std::int32_t>(message[KYScreenShareAudioChannelsPerFrameKey]);
    const ky::Data* found = payloadOf(message);
    const ky::Data payload = found ? *found : ky::Data();
    // The reader bounds every payload far below 4 GiB, so its length fits the ring's 32-bit lengths.
    const auto length = static_cast<std::uint32_t>(payload.size());
    buffer_lock_queue()->sync([&] {
        if (!audioRingBuffer_) createRingOnLockQueue();
        if (rate != audioSampleRate_ || channels != audioChannels_) emptyRingOnLockQueue();  // old format out
        audioSampleRate_ = rate;
        audioChannels_ = channels;
        const std::uint32_t held = audioRingBuffer_->GetTotalDataLength();
        if (exceedsBacklogBound(held, rate, channels)) {
            // Room for the new payload at the expense of the oldest bytes (never more than are held).
            std::uint32_t discard = std::min(length, held);
            if (tempBuffer_.size() < discard) tempBuffer_.resize(discard);
            audioRingBuffer_->FetchData(tempBuffer_.data(), discard);
        }
        const std::int64_t result = audioRingBuffer_->StoreData(payload.bytes(), length);
        if (result != 0) KYLog("store data buffer failed:%ld", result);
    });
}

bool KYScreenShareHost::pullAudioData(std::uint8_t** data, std::int32_t length, std::int32_t* sampleRate,
                                      std::int32_t* channels) {
    auto queue = existingLockQueue();
    if (!queue) return false;
    bool delivered = false;
    queue->sync([&] {
        if (!audioRingBuffer_) return;
        if (sampleRate) *sampleRate = audioSampleRate_;
        if (channels) *channels = audioChannels_;
        if (!data || length < 0) return;
        std::uint32_t n = static_cast<std::uint32_t>(length);
        delivered = audioRingBuffer_->FetchData(*data, n) == 0 && n == static_cast<std::uint32_t>(length);
    });
    return delivered;
}

// MARK: properties

std::shared_ptr<KYScreenShareHostOptions> KYScreenShareHost::options() const {
    std::lock_guard<std::mutex> lock(configMutex_);
    return options_;
}

ky::SharedSettingsPtr KYScreenShareHost::userDefaults() const {
    std::lock_guard<std::mutex> lock(configMutex_);
    return userDefaults_;
}

ky::AsyncSocketPtr KYScreenShareHost::serverSocket() const {
    std::lock_guard<std::mutex> lock(socketMutex_);
    return serverSocket_;
}

std::vector<ky::AsyncSocketPtr> KYScreenShareHost::clientSocket() const {
    std::lock_guard<std::mutex> lock(socketMutex_);
    return clientSocket_;
}
