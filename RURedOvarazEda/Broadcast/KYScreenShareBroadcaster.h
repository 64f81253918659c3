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

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "RURedOvarazEda/Broadcast/KYBroadcasterLinkWatch.h"
#include "RURedOvarazEda/Broadcast/KYScreen/KYSrceenAudioReceiver.h"
#include "RURedOvarazEda/Broadcast/KYScreen/KYSrceenAudioReceiverDelegate.h"
#include "RURedOvarazEda/Broadcast/KYScreenShareBroadcasterCounters.h"
#include "RURedOvarazEda/Broadcast/KYScreenShareBroadcasterOptions.h"
#include "RURedOvarazEda/Broadcast/KYScreenShareBroadcasterProtocol.h"
#include "RURedOvarazEda/Broadcast/KYScreenShareBroadcasterStatistics.h"
#include "RURedOvarazEda/Core/KYData.h"
#include "RURedOvarazEda/Core/KYLockedSharedPtr.h"
#include "RURedOvarazEda/Core/KYMutex.h"
#include "RURedOvarazEda/Core/KYValue.h"
#include "RURedOvarazEda/Link/KYBroadcastIdentity.h"
#include "RURedOvarazEda/Link/KYVideoHeadTemplate.h"
#include "RURedOvarazEda/Platform/KYAsyncSocket.h"
#include "RURedOvarazEda/Platform/KYSharedSettings.h"

namespace ky {
struct FrameMessage;
}

class KYScreenShareBroadcaster final : public KYScreenShareBroadcasterProtocol,
                                       public ky::AsyncSocketDelegate,
                                       public std::enable_shared_from_this<KYScreenShareBroadcaster> {
public:
    /// Logs "appgroup : %@", opens the app group's shared settings, posts the started notification and, in
    /// debug mode, dials 127.0.0.1:8982. `options` is kept, not copied; nil reads as all zeros (frame rate
    /// 0, which the limiter takes as 5). A shared_ptr, since its sockets and audio receiver hold it weakly.
    static std::shared_ptr<KYScreenShareBroadcaster> initWithOptions(
        std::shared_ptr<KYScreenShareBroadcasterOptions> options);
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
    /// no connection is up or being set up (one that ended, or failed at once, does not count).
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
    static constexpr double kAnnounceInterval = ky::BroadcasterLinkWatch::kTickInterval;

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
    const std::shared_ptr<KYScreenShareBroadcasterOptions>& options() const { return options_; }
    /// This broadcast's identity, drawn when it was made.
    const ky::BroadcastIdentity& identity() const { return identity_; }
    const ky::SharedSettingsPtr& userDefaults() const { return userDefaults_; }
    bool needAudioSampleBuffer() const { return needAudioSampleBuffer_; }
    bool needMicAudioSampleBuffer() const { return needMicAudioSampleBuffer_; }
    /// The options' rate, raised to 44100 when 16000 or less: the rate of every audio message.
    std::int32_t desiredSampleRate() const { return desiredSampleRate_; }
    /// The limiter's schedule in nanoseconds: the earliest time the next frame passes; 0 before the first.
    std::int64_t lastTimeInterval() const { return lastTimeInterval_.load(std::memory_order_relaxed); }

    /// Memory baseline in bytes: resident memory after the first frame converted, 0 until then (a frame
    /// dropped unconverted would leave the conversion's own memory out of it). Written by the video path,
    /// read by both audio paths.
    std::atomic<std::int64_t> evenlyMem_{0};

private:
    // One connection with the token it was dialled with, so a header never carries another connection's
    // token. The socket is disconnected when the last holder lets go: a send that picked the connection up
    // just before it was replaced finishes its write first, and nothing is written after the disconnect.
    // The writes it took are counted here and those that went out by its socket (which tells none of
    // them), so that those it never completed are known when it goes.
    struct Connection {
        ky::AsyncSocketPtr socket;
        std::string host;
        std::uint16_t port;
        std::optional<std::string> token;
        ky::BroadcasterCounters& counters;
        mutable std::atomic<std::uint64_t> writesQueued{0};
        // Media clock seconds of the last message queued, for the keepalive.
        mutable std::atomic<double> lastWriteAt;
        // This connection's keepalive line, with its token.
        ky::Data keepaliveHead;
        Connection(ky::AsyncSocketPtr s, std::string h, std::uint16_t p, std::optional<std::string> t,
                   ky::BroadcasterCounters& c, double now);
        Connection(const Connection&) = delete;
        Connection& operator=(const Connection&) = delete;
        ~Connection() {
            socket->disconnect();  // from here the socket's count holds still
            const std::uint64_t queued = writesQueued.load();
            counters.failed(queued - std::min(socket->writesCompleted(), queued));
        }
        /// The header line (with its CR LF) of an audio message of `payloadSize` bytes at `sampleRate`
        /// with this connection's token. Audio blocks come in a few sizes (a buffer completes two or three
        /// 10 ms blocks, say), so the lines of the last few sizes are kept and shared by the messages
        /// after them instead of being built and serialised again.
        ky::Data audioHead(std::int32_t sampleRate, std::size_t payloadSize) const;
        /// The header line (with its CR LF) of a video message of `payloadSize` bytes for `info`, with
        /// this connection's token: the last line, with the frame's timestamp written in.
        ky::Data videoHead(const ky::Value& info, std::size_t payloadSize) const;

    private:
        struct AudioHead {
            std::int32_t sampleRate = 0;
            std::size_t payloadSize = 0;
            ky::Data line;
        };
        static constexpr std::size_t kAudioHeadsKept = 4;
        mutable ky::Mutex audioHeadMutex_;
        mutable AudioHead audioHeads_[kAudioHeadsKept] KY_GUARDED_BY(audioHeadMutex_);
        mutable std::size_t nextAudioHead_ KY_GUARDED_BY(audioHeadMutex_) = 0;  // the one replaced next
        mutable ky::Mutex videoHeadMutex_;
        mutable ky::VideoHeadTemplate videoHead_ KY_GUARDED_BY(videoHeadMutex_);
    };

    explicit KYScreenShareBroadcaster(std::shared_ptr<KYScreenShareBroadcasterOptions> options);
    /// False when the sample is to be dropped for memory pressure.
    bool passesMemoryGuard() const;
    /// `message` (its header line carrying the connection's token, its payload not empty) on `connection`.
    void writeMessage(const Connection& connection, ky::BroadcasterCounters::Kind kind,
                      const ky::FrameMessage& message);
    /// Queues a write of `head` alone on `connection`, counted as taken.
    void writeLine(const Connection& connection, const ky::Data& head);
    /// Posts `name` for the options' app group.
    void post(const char* name) const;
    /// Posts `name` for the app group, then for this broadcast alone.
    void postForBroadcast(const char* name) const;
    // The link queue's tick: the repeated started notification, the waiting line and the keepalive.
    void scheduleLinkTick();
    void linkTick();
    // Why a connection ended, for the waiting line, and the refusal of a peer of another user.
    void connectionEnded(const Connection& connection, const std::optional<ky::Error>& error);

    const std::shared_ptr<KYScreenShareBroadcasterOptions> options_;
    const ky::BroadcastIdentity identity_;
    ky::SharedSettingsPtr userDefaults_;
    bool needAudioSampleBuffer_ = false;
    bool needMicAudioSampleBuffer_ = false;
    std::int32_t desiredSampleRate_ = 0;
    std::atomic<std::int64_t> lastTimeInterval_{0};
    // Before serverSocket_: a connection tallies its writes as it goes. Mutable: the const memory guard
    // counts its readings.
    mutable ky::BroadcasterCounters counters_;
    ky::LockedSharedPtr<const Connection> serverSocket_;
    const ky::SerialQueuePtr linkQueue_;
    ky::BroadcasterLinkWatch linkWatch_;
    std::atomic<bool> paused_{false};
    // Set by broadcastFinished; under the lock, no started notification goes out after the finished one.
    mutable ky::Mutex lifecycleMutex_;
    bool finished_ KY_GUARDED_BY(lifecycleMutex_) = false;
    // The receiver's delegate: forwards each block to this broadcaster while it lives.
    std::shared_ptr<KYSrceenAudioReceiverDelegate> audioReceiverDelegate_;
    std::once_flag audioReceiverOnce_;
    ky::LockedSharedPtr<KYSrceenAudioReceiver> audioReceiver_;
};
