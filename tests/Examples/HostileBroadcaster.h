#pragma once
// HostileBroadcaster: the broadcaster's side of the handshake played by the test against a real ky-host
// (the app group's started notification, the host's port and token from its settings, the hello line
// that admits the connection), then any message the test makes up, written whole on a plain loopback
// socket. The test's thread, plus the notification thread for the host's answer.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "RURedOvarazEda/Link/KYScreenShareKeys.h"
#include "RURedOvarazEda/Link/KYScreenShareNotifications.h"
#include "RURedOvarazEda/Platform/KYPlatform.h"
#include "common/Pacer.h"
#include "tools/Loopback.h"

namespace ky::demo::test {

class HostileBroadcaster {
public:
    ~HostileBroadcaster() {
        ky::Platform::current().notifications().removeEveryObserver(this);
        if (fd_ >= 0) ::close(fd_);
    }

    /// Announces a broadcast and connects to the host that answers; false after `timeoutSeconds`.
    bool connect(const std::string& appGroup, double timeoutSeconds) {
        appGroup_ = appGroup;
        auto& center = ky::Platform::current().notifications();
        center.addObserver(this, &onHostDidStart,
                           ky::notificationName(KYRTCScreenShareHostDidStartNotification, appGroup_));
        center.postNotification(
            ky::notificationName(KYRTCScreenShareBroadcastStartedNotification, appGroup_));
        const std::int64_t until = Pacer::nowNanoseconds() + static_cast<std::int64_t>(timeoutSeconds * 1e9);
        while (!hostStarted_.load() && Pacer::nowNanoseconds() < until)
            Pacer::sleepUntil(Pacer::nowNanoseconds() + 5'000'000);
        if (!hostStarted_.load()) return false;
        auto settings = ky::Platform::current().openSharedSettings(appGroup);
        // A host that could draw no token publishes none; a broadcaster then sends none.
        if (const ky::Value token = settings->objectForKey(KYScreenShareTokenKey); token.isString())
            token_ = token.stringValue();
        const auto port = settings->objectForKey(ky::kSettingsPortKey).integerValue();
        if (port <= 0 || port > 65535) return false;
        fd_ = ky::tools::connectToLoopback(static_cast<std::uint16_t>(port));
        if (fd_ < 0) return false;
        // A host that stops reading fails a send after this instead of holding the test.
        const timeval sendLimit{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof sendLimit);
        // The host admits a connection by its first line alone: the hello a broadcaster opens with.
        return send({{KYScreenShareFrameDataTypeKey, ky::kHelloDataType}}, {});
    }

    /// One message: `header` with "dataSize", the "token" (if any), then `payload`. False when the host
    /// hung up.
    bool send(nlohmann::json header, const std::string& payload) {
        header[KYScreenShareMediaFrameDataSizeKey] = payload.size();
        if (token_) header[KYScreenShareTokenKey] = *token_;
        const std::string bytes = header.dump() + "\r\n" + payload;
        for (std::size_t sent = 0; sent < bytes.size();) {
            const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }

    /// Ends the connection once the host has read everything sent (it closes its side after the last
    /// byte; 5 s at most), then the broadcast: a finish that overtook the bytes in flight would drop them.
    void finish() {
        if (fd_ >= 0) {
            ::shutdown(fd_, SHUT_WR);
            const std::int64_t until = Pacer::nowNanoseconds() + 5'000'000'000;
            char sink[256];
            for (int reads = 0; reads < 1000 && Pacer::nowNanoseconds() < until; ++reads) {
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, 100) < 0 && errno != EINTR) break;
                if (p.revents == 0) continue;
                const ssize_t n = ::recv(fd_, sink, sizeof sink, MSG_DONTWAIT);
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;  // closed or reset
            }
            ::close(fd_);
        }
        fd_ = -1;
        ky::Platform::current().notifications().postNotification(
            ky::notificationName(KYRTCScreenShareBroadcastFinishedNotification, appGroup_));
    }

    static nlohmann::json audioHeader(std::int64_t sampleRate, std::int64_t channels) {
        return {{KYScreenShareFrameDataTypeKey, KYScreenShareAudioAppFrameKey},
                {KYScreenShareAudioSampleRateKey, sampleRate},
                {KYScreenShareAudioChannelsPerFrameKey, channels},
                {KYScreenShareAudioBitsPerChannel, 16}};
    }
    static nlohmann::json videoHeader(int width, int height, int orientation = 1) {
        return {{KYScreenShareFrameDataTypeKey, KYScreenShareVideoFrameKey},
                {KYScreenShareVideoFrameWidthKey, width},
                {KYScreenShareVideoFrameHeightKey, height},
                {KYScreenShareVideoFrameOrientationKey, orientation},
                {KYScreenShareVideoFrameTimestampKey,
                 static_cast<std::uint64_t>(ky::Platform::current().clock().now() * 1000)}};
    }

private:
    static void onHostDidStart(ky::NotificationCenter&, void* observer, const std::string&, const void*,
                               const ky::Value*) {
        static_cast<HostileBroadcaster*>(observer)->hostStarted_.store(true);
    }

    std::atomic<bool> hostStarted_{false};
    std::string appGroup_;
    std::optional<std::string> token_;
    int fd_ = -1;
};

}  // namespace ky::demo::test
