#pragma once
// A host under test with the in-process fakes: a delegate that records what reaches it, the app group's
// in-memory settings, the scripted listener and connection, and message bytes as a broadcaster sends them.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "RURedOvarazEda/Host/KYScreenShareHost.h"
#include "RURedOvarazEda/Link/KYFrameMessage.h"
#include "RURedOvarazEda/Link/KYScreenShareKeys.h"
#include "RURedOvarazEda/Link/KYScreenShareNotifications.h"
#include "Support/FakePlatformFixture.h"

namespace ky::test {

/// What reached a delegate, in order.
struct DelegateRecord {
    std::vector<std::string> events;
    std::vector<Value> videoInfos, audioInfos;
    std::vector<std::shared_ptr<KYScreenShareVideoFrame>> videoFrames;
    std::vector<std::shared_ptr<KYScreenShareAudioFrame>> audioFrames;
};

/// A delegate implementing the chosen operations, each recording into `record`.
inline std::shared_ptr<KYScreenShareHostDelegate> recordingDelegate(DelegateRecord& record, bool videoInfo,
                                                                    bool videoFrame, bool audioInfo,
                                                                    bool audioFrame, bool lifecycle = true) {
    auto d = std::make_shared<KYScreenShareHostDelegate>();
    if (lifecycle) {
        d->onBroadcastStarted = [&record] { record.events.push_back("started"); };
        d->onBroadcastPaused = [&record] { record.events.push_back("paused"); };
        d->onBroadcastResumed = [&record] { record.events.push_back("resumed"); };
        d->onBroadcastFinished = [&record] { record.events.push_back("finished"); };
    }
    if (videoInfo) d->onReceiveVideoFrameInfo = [&record](const Value& v) { record.videoInfos.push_back(v); };
    if (audioInfo) d->onReceiveAudioFrameInfo = [&record](const Value& v) { record.audioInfos.push_back(v); };
    if (videoFrame)
        d->onReceiveVideoFrame = [&record](std::shared_ptr<KYScreenShareVideoFrame> f) {
            record.videoFrames.push_back(std::move(f));
        };
    if (audioFrame)
        d->onReceiveAudioFrame = [&record](std::shared_ptr<KYScreenShareAudioFrame> f) {
            record.audioFrames.push_back(std::move(f));
        };
    return d;
}

/// Sides whose packed I420 frame is `dataSize` bytes, the only size the host takes for them (the narrowest
/// such frame); 2 x 2 for 0 (a message with no payload), and a test failure for a size no frame has.
inline std::pair<int, int> i420SidesFor(std::size_t dataSize) {
    if (dataSize == 0) return {2, 2};
    const auto bytes = [](std::size_t w, std::size_t h) { return w * h + 2 * ((w + 1) / 2) * ((h + 1) / 2); };
    for (std::size_t w = 1; w <= 4096; ++w) {
        // bytes(w, h) grows with h by about w * 1.5 a row: only the heights next to that quotient can fit.
        const std::size_t near = dataSize / (w + (w + 1) / 2);
        for (std::size_t h = near > 1 ? near - 1 : 1; h <= near + 1 && h <= 32768; ++h)
            if (bytes(w, h) == dataSize) return {static_cast<int>(w), static_cast<int>(h)};
    }
    ADD_FAILURE() << "no I420 frame has " << dataSize << " bytes";
    return {0, 0};
}

inline std::string videoHeaderLine(std::size_t dataSize, const std::string& token) {
    const auto [width, height] = i420SidesFor(dataSize);
    Value info;
    info.set(KYScreenShareVideoFrameWidthKey, width);
    info.set(KYScreenShareVideoFrameHeightKey, height);
    info.set(KYScreenShareVideoFrameTimestampKey, 1000.5);
    Value header = makeVideoHeader(info, dataSize);
    if (!token.empty()) header.set(KYScreenShareTokenKey, token);
    return std::string(buildFrameMessage(header, Data()).head.view());
}

/// The line a broadcaster opens each connection with; no token when `token` is empty.
inline std::string helloLine(const std::string& token) {
    Value header = makeHelloHeader();
    if (!token.empty()) header.set(KYScreenShareTokenKey, token);
    return std::string(buildFrameMessage(header, Data()).head.view());
}

class HostFixture : public FakePlatformFixture {
protected:
    static constexpr const char* kGroup = "group.ky.test";

    /// Sets the host up with `options` and the recording delegate, then starts a broadcast.
    void setUpAndStart(bool enableDebug = false) {
        options->appGroup = kGroup;
        options->setEnableDebug(enableDebug);
        options->setDelegate(delegate);
        host->setupScreenshareOptions(options);
        post(KYRTCScreenShareBroadcastStartedNotification);
        listener = sockets.last();
    }

    /// `name` as this host's app group posts and observes it.
    std::string scoped(const char* name) const { return notificationName(name, options->appGroup); }
    void post(const char* name) { notifications->postNotification(scoped(name)); }

    std::shared_ptr<MemorySettings> store() { return settings.open(std::string(kGroup)); }
    std::string token() { return store()->objectForKey(KYScreenShareTokenKey).stringValue(); }

    /// A new connection the listener accepted, still waiting for the first line that proves it.
    std::shared_ptr<ScriptedSocket> accept() {
        connection = listener->simulateAccept();
        return connection;
    }
    /// The broadcaster connects and opens with its hello line, which admits the connection.
    std::shared_ptr<ScriptedSocket> connect() {
        accept();
        send(helloLine(token()));
        return connection;
    }
    /// The delegate queue of the current listener, where the host's socket callbacks and delayed checks run.
    std::shared_ptr<ManualSerialQueue> socketQueue() const {
        for (auto q = queues.rbegin(); q != queues.rend(); ++q)
            if ((*q)->label() == "screen.host.socket.data.queue") return *q;
        return nullptr;
    }

    /// A message as the broadcaster writes it, with this broadcast's token.
    std::string videoMessage(const std::string& payload) {
        return videoHeaderLine(payload.size(), token()) + payload;
    }
    std::string audioMessage(const std::string& payload, int sampleRate = 48000, int channels = 2) {
        Value header = makeAudioHeader(sampleRate, payload.size());
        header.set(KYScreenShareAudioChannelsPerFrameKey, channels);
        header.set(KYScreenShareTokenKey, token());
        return buildFrameMessage(header, Data::copy(payload)).bytes();
    }
    /// Any header entries (the token added), then the payload.
    std::string message(Value header, const std::string& payload) {
        header.set(KYScreenShareTokenKey, token());
        return buildFrameMessage(header, Data::copy(payload)).bytes();
    }

    /// Feeds bytes to the connection and completes every read they satisfy.
    void send(const std::string& bytes, std::size_t maxChunk = 0) {
        connection->feed(bytes);
        connection->deliver(maxChunk);
    }

    /// Pulls exactly `n` bytes, or returns nothing.
    std::optional<std::string> pull(std::int32_t n) {
        std::string out(static_cast<std::size_t>(n), '\0');
        auto* bytes = reinterpret_cast<std::uint8_t*>(out.data());
        std::int32_t rate = -1, channels = -1;
        if (!host->pullAudioData(&bytes, n, &rate, &channels)) return std::nullopt;
        return out;
    }

    DelegateRecord record;
    std::shared_ptr<KYScreenShareHostDelegate> delegate =
        recordingDelegate(record, true, false, false, false);
    std::shared_ptr<KYScreenShareHostOptions> options = std::make_shared<KYScreenShareHostOptions>();
    std::shared_ptr<KYScreenShareHost> host = KYScreenShareHost::make();
    std::shared_ptr<ScriptedSocket> listener;
    std::shared_ptr<ScriptedSocket> connection;
};

}  // namespace ky::test
