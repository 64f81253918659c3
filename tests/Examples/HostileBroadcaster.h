#pragma once
// HostileBroadcaster: the broadcaster's side of the handshake played by the test against a real ky-host
// (the started notification, the host's address and token from the app group's settings), then any
// message the test makes up, written whole on a plain loopback socket. The test's thread, plus the
// notification thread for the host's answer.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include <nlohmann/json.hpp>

#include "Link/KYScreenShareKeys.h"
#include "Link/KYScreenShareNotifications.h"
#include "Platform/KYPlatform.h"
#include "common/Pacer.h"

namespace ky::demo::test {

class HostileBroadcaster {
public:
    ~HostileBroadcaster() {
        ky::Platform::current().notifications().removeEveryObserver(this);
        if (fd_ >= 0) ::close(fd_);
    }

    /// Announces a broadcast and connects to the host that answers; false after `timeoutSeconds`.
    bool connect(const std::string& appGroup, double timeoutSeconds) {
        auto& center = ky::Platform::current().notifications();
        center.addObserver(this, &onHostDidStart, KYRTCScreenShareHostDidStartNotification);
        center.postNotification(KYRTCScreenShareBroadcastStartedNotification);
        const std::int64_t until = Pacer::nowNanoseconds() + static_cast<std::int64_t>(timeoutSeconds * 1e9);
        while (!hostStarted_.load() && Pacer::nowNanoseconds() < until)
            Pacer::sleepUntil(Pacer::nowNanoseconds() + 5'000'000);
        if (!hostStarted_.load()) return false;
        auto settings = ky::Platform::current().openSharedSettings(appGroup);
        token_ = settings->objectForKey(KYScreenShareTokenKey).stringValue();
        const auto port = settings->objectForKey(ky::kSettingsPortKey).integerValue();
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return fd_ >= 0 && port > 0 &&
               ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }

    /// One message: `header` with "dataSize", "token", then `payload`. False when the host hung up.
    bool send(nlohmann::json header, const std::string& payload) {
        header[KYScreenShareMediaFrameDataSizeKey] = payload.size();
        header[KYScreenShareTokenKey] = token_;
        const std::string bytes = header.dump() + "\r\n" + payload;
        for (std::size_t sent = 0; sent < bytes.size();) {
            const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }

    /// Ends the connection after everything sent, then the broadcast.
    void finish() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        ky::Platform::current().notifications().postNotification(
            KYRTCScreenShareBroadcastFinishedNotification);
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
    std::string token_;
    int fd_ = -1;
};

}  // namespace ky::demo::test
