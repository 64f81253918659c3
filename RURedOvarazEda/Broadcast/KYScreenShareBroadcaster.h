#pragma once
// KYScreenShareBroadcaster: one broadcast in the extension. It tells the host of the broadcast's lifecycle,
// connects once the host has published its address, and sends every video frame and audio block that
// passes its gates as one frame message, only to a peer socket of its own user. Every kAnnounceInterval
// its link queue looks at the link (ky::BroadcasterLinkWatch): without a connection (none yet, or the one
// it had ended) it repeats the started notification, so that a host that is up, or one that starts later,
// answers and it dials again, and says in the log why it waits; what it cannot send meanwhile is dropped
// before it is converted or resampled. A connection that carried nothing for a second, while not paused,
// gets a keepalive line. Each broadcaster has its own identity (ky::BroadcastIdentity), named in its hello
// and in the notifications that concern it alone. Made on the extension's calling thread, which also runs the
// lifecycle operations; hostPrepareToStart runs on the notification delivery thread; the sends on the sample
// threads (audio blocks come back from the audio receiver on the application-audio thread); the socket
// callbacks on the socket's delegate queue. The connection is published atomically, so all of these may
// overlap.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "RURedOvarazEda/Broadcast/KYScreenShareBroadcasterOptions.h"
#include "RURedOvarazEda/Broadcast/KYScreenShareBroadcasterProtocol.h"
#include "RURedOvarazEda/Broadcast/KYScreenShareBroadcasterStatistics.h"
#include "RURedOvarazEda/Core/KYData.h"
#include "RURedOvarazEda/Core/KYValue.h"
#include "RURedOvarazEda/KYExport.h"
#include "RURedOvarazEda/Link/KYBroadcastIdentity.h"
#include "RURedOvarazEda/Platform/KYAsyncSocket.h"
#include "RURedOvarazEda/Platform/KYPlatform.h"
#include "RURedOvarazEda/Platform/KYSharedSettings.h"

class KYSrceenAudioReceiver;

namespace ky {
class BroadcasterSharedLink;
class BroadcasterConnection;
enum class MessageKind;
struct FrameMessage;
}  // namespace ky

class KY_EXPORT KYScreenShareBroadcaster final
    : public KYScreenShareBroadcasterProtocol,
      public ky::AsyncSocketDelegate,
      public std::enable_shared_from_this<KYScreenShareBroadcaster> {
public:
    /// Logs "appgroup : %@", opens the app group's shared settings, posts the started notification and, in
    /// debug mode, dials 127.0.0.1:8982. `options` is kept, not copied; nil reads as all zeros (frame rate
    /// 0, which the limiter takes as 5). A shared_ptr, since its sockets and audio receiver hold it weakly.
    /// It runs on `platform` for its whole life.
    static std::shared_ptr<KYScreenShareBroadcaster> initWithOptions(
        std::shared_ptr<KYScreenShareBroadcasterOptions> options,
        ky::PlatformPtr platform = ky::Platform::shared());
    ~KYScreenShareBroadcaster() override;
    KYScreenShareBroadcaster(const KYScreenShareBroadcaster&) = delete;
    KYScreenShareBroadcaster& operator=(const KYScreenShareBroadcaster&) = delete;

    // Lifecycle: each posts its notification to the host. Paused, resumed and finished are posted for the
    // app group, then for this broadcast alone (broadcastNotificationName), so that a host that follows
    // another broadcaster of the group can tell them apart.
    void broadcastStarted();
    /// No keepalive goes out while paused: the host takes the silence for the pause it was told of.
    void broadcastPaused() override;
    void broadcastResumed() override;
    /// Also drops the connection and ends the repeated started notification; a later hostPrepareToStart
    /// may connect again.
    void broadcastFinished() override;

    /// Reads "host", "port" and "token" from the shared settings and connects when the port is not 0 and
    /// no connection is up or being set up (one that ended, or failed at once, does not count). Where the
    /// host also publishes a shared-memory path, the options allow it and the platform has the transport,
    /// it connects there instead, unless that very path failed before: then, or when that connection
    /// cannot be made or its peer is another user's, over TCP at once.
    void hostPrepareToStart() override;
    /// Replaces the connection with a new socket dialling `host` and the low 16 bits of `port`, whose
    /// first message is the hello line (with this broadcast's identity), so the host admits it before any
    /// frame. Nothing goes out before the socket has found that the peer belongs to this user; one of
    /// another user is closed, logged with its uid and counted, and the next host answer dials again.
    /// Every header sent on it carries `token` under "token", when given. A connect refused at once, or a
    /// socket that cannot check its peer, leaves no connection.
    void connectToServer(const std::string& host, std::int32_t port,
                         std::optional<std::string> token = std::nullopt);

    /// How often the started notification is repeated while the broadcast runs unconnected, in seconds.
    static constexpr double kAnnounceInterval = 0.5;

    // ky::AsyncSocketDelegate, on the socket's delegate queue. A disconnect of the current connection also
    // empties it, so that the next host answer dials again.
    void socketDidConnectToHost(ky::AsyncSocket& sock, const std::string& host, std::uint16_t port) override;
    void socketDidDisconnect(ky::AsyncSocket& sock, const std::optional<ky::Error>& error) override;

    /// Memory guard, frame-rate limiter, then sendVideoFrame. A sample without an image buffer is skipped
    /// before the gates. On the video sample thread only.
    void sendVideoSampleBuffer(const ky::SampleBuffer& sampleBuffer) override;
    /// A frame that passed the gates: conversion to I420 at the options' target size and one video message
    /// on the current connection. Without a connection the frame is dropped unconverted. `pixelBuffer` is
    /// borrowed for the call. True when the frame was converted. On the video sample thread.
    bool sendVideoFrame(const ky::PixelBuffer& pixelBuffer, const std::optional<ky::Value>& orientation);
    /// With audio on: memory guard, then, with a connection, into the audio receiver, which hands back one
    /// mixed block. Without a connection the buffer is dropped before resampling.
    void sendAudioAppSampleBuffer(const ky::SampleBuffer& sampleBuffer) override;
    /// With audio and microphone on: memory guard, then, with a connection, into the audio receiver to wait
    /// for the next mix.
    void sendAudioMicSampleBuffer(const ky::SampleBuffer& sampleBuffer) override;
    /// One mixed block (valid only during the call; `length` in bytes) out as one audio message. An empty
    /// block is not sent.
    void onReceiveAudioData(const std::uint8_t* data, std::uint16_t length);

    /// What this broadcaster has done so far; any thread, never blocks the sample threads.
    KYScreenShareBroadcasterStatistics statistics() const override;

    /// Resident memory of the process in bytes, 0 when it cannot be read.
    std::int64_t getCurUsedMemory() const;
    /// The frame-rate limiter: whether a frame at `now` (nanoseconds of the media clock) passes. Advances
    /// the schedule by one interval per passing frame. Video thread only.
    bool keepFrame(std::uint64_t now);

    /// The audio receiver, made by the first call (exactly once, also when two threads call first at once);
    /// null, logged, while the memory for it cannot be had.
    std::shared_ptr<KYSrceenAudioReceiver> audioReceiver();
    /// Whether the audio receiver has been made yet; makes none.
    bool hasAudioReceiver() const;

    /// The current socket; null while unconnected (before a connection is set up, after it ended or
    /// failed, and after broadcastFinished).
    ky::AsyncSocketPtr serverSocket() const;
    const std::shared_ptr<KYScreenShareBroadcasterOptions>& options() const;
    /// This broadcast's identity, drawn when it was made.
    const ky::BroadcastIdentity& identity() const;
    const ky::SharedSettingsPtr& userDefaults() const;
    bool needAudioSampleBuffer() const;
    bool needMicAudioSampleBuffer() const;
    /// The options' rate, raised to 44100 when 16000 or less: the rate of every audio message.
    std::int32_t desiredSampleRate() const;
    /// The limiter's schedule in nanoseconds: the earliest time the next frame passes; 0 before the first.
    std::int64_t lastTimeInterval() const;

    /// Memory baseline in bytes: resident memory after the first frame converted, less the shared ring's
    /// slots written by then, 0 until then (a frame dropped unconverted would leave the conversion's own
    /// memory out of it). Written by the video path, read by both audio paths.
    std::atomic<std::int64_t> evenlyMem_{0};

private:
    KYScreenShareBroadcaster(std::shared_ptr<KYScreenShareBroadcasterOptions> options,
                             ky::PlatformPtr platform);
    const ky::Platform& platform() const;
    /// False when the sample is to be dropped for memory pressure.
    bool passesMemoryGuard() const;
    /// `message` (its header line carrying the connection's token, its payload not empty) on `connection`.
    void writeMessage(const ky::BroadcasterConnection& connection, ky::MessageKind kind,
                      const ky::FrameMessage& message);
    /// Queues a write of `head` alone on `connection`, counted as taken.
    void writeLine(const ky::BroadcasterConnection& connection, const ky::Data& head);
    /// Posts `name` for the options' app group.
    void post(const char* name) const;
    /// Posts `name` for the app group, then for this broadcast alone.
    void postForBroadcast(const char* name) const;
    // The link queue's tick: the repeated started notification, the waiting line and the keepalive.
    void scheduleLinkTick();
    void linkTick();
    // Why a connection ended, for the waiting line, and the refusal of a peer of another user.
    void connectionEnded(const ky::BroadcasterConnection& connection, const std::optional<ky::Error>& error);
    // The first line of every connection: the hello with this broadcast's identity and `token`.
    ky::Data helloLine(const std::optional<std::string>& token) const;
    // The shared-memory transport (KYScreenShareBroadcasterSharedMemory.cpp). Whether a connection to the
    // host's shared-memory path was made; false (logged, counted, the path remembered as failed) when
    // the host offers none that this broadcaster may use or it cannot be made.
    bool connectSharedMemory(const std::optional<std::string>& token);
    // The shared-memory connection `link` ended or failed: it leaves, and the broadcaster dials TCP at once.
    void sharedMemoryFailed(const ky::BroadcasterSharedLink& link, const ky::Error& error);
    // Whether a connection of either transport is held.
    bool hasLink() const;
    // A frame converted straight into a slot of `link`'s ring and sent; false when it was dropped.
    bool sendVideoIntoSlot(ky::BroadcasterSharedLink& link, const ky::PixelBuffer& pixelBuffer,
                           const std::optional<ky::Value>& orientation);
    // The shared ring's memory written so far: bounded by the ring, it is not growth the guard sheds for.
    std::int64_t sharedRingBytes() const;
    // The options' target size, or none.
    ky::Size targetFrameSize() const;

    // Every field, with the types only the broadcaster's own files need (KYScreenShareBroadcasterState.h).
    struct State;
    const std::unique_ptr<State> state_;
};
