#pragma once
// KYScreenShareHost: the host app's end of the screen share. It listens on loopback, publishes its address
// (and the broadcast's token) in the app group's shared settings on each broadcast start, admits the
// connection whose first line carries that token, reads the broadcaster's frame messages and hands them
// to the app's delegate, or keeps unclaimed audio for the media engine to pull. A broadcaster whose
// connection ends without the finished notification and does not come back is reported as lost.
// Threads: the lifecycle handlers run on the notification thread; socket callbacks, the delegate's frame
// operations and the audio store on the socket delegate queue (a new one per listener), and the reader of
// the admitted connection on the socket's own thread, as its framing (a socket that cannot frame is not
// admitted);
// the ring's operations on the lock queue; pulls on the engine's thread; setting changes on the settings
// store's thread. Only ever owned by std::shared_ptr (sharedInstance and make are the only ways to make
// one): sockets, notifications and setting changes reach it through weak references.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "RURedOvarazEda/Core/KYValue.h"
#include "RURedOvarazEda/Host/KYScreenShareAudioFrame.h"
#include "RURedOvarazEda/Host/KYScreenShareHostDelegate.h"
#include "RURedOvarazEda/Host/KYScreenShareHostOptions.h"
#include "RURedOvarazEda/Host/KYScreenShareHostProtocol.h"
#include "RURedOvarazEda/Host/KYScreenShareHostStatistics.h"
#include "RURedOvarazEda/Host/KYScreenShareVideoFrame.h"
#include "RURedOvarazEda/KYExport.h"
#include "RURedOvarazEda/Platform/KYPlatform.h"

namespace ky {
class HostSharedMemoryLink;
struct BroadcastIdentity;
struct FrameHeader;
struct PeerAdmission;
enum class PeerVerdict;
}  // namespace ky

class KY_EXPORT KYScreenShareHost final : public KYScreenShareHostProtocol,
                                          public ky::AsyncSocketDelegate,
                                          public std::enable_shared_from_this<KYScreenShareHost> {
public:
    /// The process's one host, made on first use from any thread; it lives to the end of the process.
    static std::shared_ptr<KYScreenShareHost> sharedInstance();
    /// A host of its own, apart from the shared one, with nothing set up: no options, settings,
    /// observers, listener or audio store. Only made this way: its sockets, notifications and setting
    /// changes reach it through weak references, which a host without a shared_ptr owner would not have.
    /// It runs on `platform` (the shared one runs on the platform in use when it is made).
    static std::shared_ptr<KYScreenShareHost> make(ky::PlatformPtr platform = ky::Platform::shared());

    /// Stops observing, closes the listener and the connection, frees the audio store.
    ~KYScreenShareHost() override;
    KYScreenShareHost(const KYScreenShareHost&) = delete;
    KYScreenShareHost& operator=(const KYScreenShareHost&) = delete;

    /// Keeps `options` (the app's object, not a copy), opens its app group's settings, observes
    /// "videoFrame", "audioAppFrame" and the four lifecycle notifications of its app group, and starts
    /// listening. Called again, it first drops the observations of the earlier call. Logs an error when
    /// the app group's settings cannot be shared with the broadcaster. Caller's thread.
    void setupScreenshareOptions(std::shared_ptr<KYScreenShareHostOptions> options);
    /// Does nothing.
    void launchBroadcaster();
    /// Asks the broadcaster to end; the host cleans up when its finished notification arrives.
    void stopBroadcaster();

    /// Makes sure a listener is held, writes "token", "host" and "port", then posts the host-did-start
    /// notification. The token is drawn when a broadcast begins and kept while it lives, so a repeated
    /// started notification (a broadcaster dialling again) republishes the same one. When the settings
    /// cannot be written, host-did-start is not posted (the broadcaster would dial a stale address): the
    /// failure is logged, counted and told to the delegate once per broadcast, and the broadcaster's next
    /// started notification tries again. True when this began a broadcast, false for a repeat of the
    /// live one.
    bool onBroadcastStarted();
    void onBroadcastPaused();
    void onBroadcastResumed();
    /// Removes the token from the settings, tells the delegate, then cleans up.
    void onBroadcastFinished();
    /// Closes the listener and every connection and frees the audio store; the observations stay.
    void cleanup();

    /// Drops any listener and its connection, then listens on 127.0.0.1 (port 8982 with enableDebug,
    /// else one the system chooses) with a new socket delegate queue.
    void startListenServer();

    /// Keeps an audio message's payload for pulling. Emptied first when its format differs from the
    /// last one's; when more than 200 x rate x channels bytes wait, as many of the oldest bytes as the
    /// payload has are dropped first. Socket delegate queue.
    void storeAudioData(const ky::Value& message);
    /// Makes the audio ring (1 MiB), or empties the one there is.
    void createShareAudioObject();
    /// Releases the audio ring and the discard buffer; the last format is kept.
    void freeShareAudioObject();
    /// The queue serialising every use of the audio ring; made on first use, exactly once.
    ky::SerialQueuePtr buffer_lock_queue();

    bool pullAudioData(std::uint8_t** data, std::int32_t length, std::int32_t* sampleRate,
                       std::int32_t* channels) override;

    /// A video message as a frame. Entries that are not numbers in their property's range read as 0;
    /// the frame shares the message's payload bytes.
    static std::shared_ptr<KYScreenShareVideoFrame> ConvertToVideoFrame(const ky::Value& message);
    /// An audio message as a frame, read the same way.
    static std::shared_ptr<KYScreenShareAudioFrame> ConvertToAudioFrame(const ky::Value& message);

    /// How long a new connection may take to send its whole first line, in seconds.
    static constexpr double kFirstLineTimeout = 2;
    /// How long a payload may take to arrive once its header has, in seconds.
    static constexpr double kPayloadTimeout = 5;
    /// How long after the admitted connection ended a broadcaster may come back before the broadcast
    /// is reported lost, in seconds.
    static constexpr double kLostBroadcastGrace = 2;
    /// How long the admitted broadcaster may send nothing, not even a keepalive, while not paused, before
    /// it is taken for stopped or hung: its connection is closed and the broadcast reported lost at once.
    static constexpr double kSilentBroadcasterLimit = 3;
    /// How often the admitted connection's silence is looked at, in seconds.
    static constexpr double kSilenceCheckInterval = 0.25;

    // The socket delegate (socket delegate queue). A new connection waits until its first line proves
    // it (PendingConnections) and only then replaces the admitted one; completions of a connection the
    // host holds neither way are dropped.
    void socketDidAcceptNewSocket(ky::AsyncSocket& sock, const ky::AsyncSocketPtr& newSocket) override;
    void socketDidReadData(ky::AsyncSocket& sock, const ky::Data& data, std::int64_t tag) override;
    void socketDidWriteData(ky::AsyncSocket& sock, std::int64_t tag) override;
    void socketDidDisconnect(ky::AsyncSocket& sock, const std::optional<ky::Error>& error) override;
    /// A whole message of the admitted connection, read by its framing on the socket's thread.
    void socketDidReadMessage(ky::AsyncSocket& sock, const ky::Value& message) override;

    /// What the link has seen so far; any thread, never blocks the media path.
    KYScreenShareHostStatistics statistics() const;

    // The properties, for reading; any thread.
    std::shared_ptr<KYScreenShareHostOptions> options() const;
    ky::SharedSettingsPtr userDefaults() const;
    ky::AsyncSocketPtr serverSocket() const;
    /// The admitted connections: at most one, the latest.
    std::vector<ky::AsyncSocketPtr> clientSocket() const;
    /// Whether a broadcast is live: from its started notification to its finished one or its loss.
    bool broadcastLive() const;
    /// Seconds passed with every read; -1, none, once listening.
    std::int64_t timeout() const;
    /// The format of the audio the ring holds for pullAudioData (the last stored block's), 0 before any
    /// block was stored; each read on the lock queue, where the ring changes. Any thread.
    std::int32_t audioSampleRate() const;
    std::int32_t audioChannels() const;
    // Kept private, with why: the message under way (sizeNumber, parameter) is the admitted connection's
    // framing's, on the socket's thread, so a copy from elsewhere would be torn and tell nothing; the ring
    // and the discard buffer (audioRingBuffer, tempBuffer) are the lock queue's, freed by cleanup while a
    // caller could still hold them (statistics().audioRingBytes says what the ring holds); and timeout has
    // no setter, since each listener's start sets it again (a silent broadcaster is cut off after
    // kSilentBroadcasterLimit instead).

private:
    explicit KYScreenShareHost(ky::PlatformPtr platform);
    const ky::Platform& platform() const;

    static void broadcastStartedCallback(ky::NotificationCenter& center, void* observer,
                                         const std::string& name, const void* object,
                                         const ky::Value* userInfo);
    static void broadcastFinishedCallback(ky::NotificationCenter& center, void* observer,
                                          const std::string& name, const void* object,
                                          const ky::Value* userInfo);
    static void broadcastPausedCallback(ky::NotificationCenter& center, void* observer,
                                        const std::string& name, const void* object,
                                        const ky::Value* userInfo);
    static void broadcastResumedCallback(ky::NotificationCenter& center, void* observer,
                                         const std::string& name, const void* object,
                                         const ky::Value* userInfo);
    static std::shared_ptr<KYScreenShareHost> hostFor(void* observer);

    // A change of an observed setting, with its new value.
    void observeValueForKeyPath(const std::string& keyPath, const ky::Value& newValue);
    void removeObservations();
    std::shared_ptr<KYScreenShareHostDelegate> delegate() const;
    // Posts `name` for the options' app group.
    void post(const char* name) const;
    // The settings could not take the address: logged, counted and told once a broadcast.
    void addressNotPublished();

    // Disconnects and drops the listener and its connections, on the listener's queue.
    void dropListener();
    bool holdsConnection(const ky::AsyncSocket& sock) const;
    // Lets go of `sock` if it is the admitted connection; the connection let go of, null otherwise.
    ky::AsyncSocketPtr releaseConnection(const ky::AsyncSocket& sock);
    // A pending connection's first line: admits it in place of the admitted one, or closes it.
    void takeFirstLine(const ky::AsyncSocketPtr& connection, const ky::Data& line, std::int64_t tag);
    // Whether a connection whose first line proved it may be admitted: it follows its broadcast. Socket
    // delegate queue.
    bool mayAdmit(const ky::FrameHeader& firstHeader);
    // A connection of either transport became the admitted one: every check of the last one's is
    // answered and the silence watch starts again. Socket delegate queue.
    void beginAdmission();
    // The shared-memory transport (KYScreenShareHostSharedMemory.cpp): its listener beside the TCP one on
    // `queue`, when the options and platform offer it; the listener; and a shared-memory connection's
    // admission in place of the admitted one.
    void startSharedMemoryListener(const ky::SerialQueuePtr& queue);
    std::shared_ptr<ky::HostSharedMemoryLink> sharedLink() const;
    bool admitSharedMemoryPeer(const ky::FrameHeader& firstHeader);
    // The admitted connection is gone (closed by its peer or refused): the broadcast is lost unless a
    // broadcaster is admitted again within the grace.
    void admittedConnectionEnded();
    void endBroadcastIfLost(std::uint64_t generation);
    // The broadcast is over without its finished notification.
    void reportLost();
    // Every kSilenceCheckInterval while admission `admission` holds: a broadcaster silent for
    // kSilentBroadcasterLimit and not paused is cut off and its broadcast reported lost.
    void watchSilence(std::uint64_t admission);

    // Which broadcast the host follows (KYScreenShareHostFollow.cpp). follow: whether a connection whose
    // hello names `identity` may be admitted; the first one, or the same again, is followed; a newer one
    // takes over once (the one followed is asked to stop); an older one is refused.
    bool follow(const ky::BroadcastIdentity& identity);
    // Whether lifecycle notification `posted` (event `name`) is to be heeded: the followed broadcast's
    // own, or the group's while none is followed.
    bool concernsFollowedBroadcast(const char* name, const std::string& posted) const;
    // The broadcast ended: nothing is followed any more.
    void stopFollowing();
    // Notification thread only.
    void pruneStaleObservations();
    ky::PeerAdmission admission() const;
    void dispatchMessage(const ky::Value& message);
    void countRefusal(ky::PeerVerdict verdict);

    ky::SerialQueuePtr existingLockQueue() const;
    // The current listener's socket delegate queue, null while none listens.
    ky::SerialQueuePtr socketDelegateQueue() const;
    // The same when the caller runs on it, else null: a dropped listener's connections still call back
    // on their own queue, and whatever they had went with the listener.
    ky::SerialQueuePtr currentListenersQueue() const;
    // Lock queue only.
    void createRingOnLockQueue();
    void emptyRingOnLockQueue();

    // Every field, with the types only the host's own files need (KYScreenShareHostState.h).
    struct State;
    const std::unique_ptr<State> state_;
};
