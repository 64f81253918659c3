#pragma once
// ky::gst::HostHub: the process's one host (KYScreenShareHost::sharedInstance) shared by every element of
// the plugin. It sets the host up for the app group the first element asks for, and its delegate hands
// each frame and the broadcast's end to every element attached; or, in an app that sets the host up with
// a delegate of its own, that delegate hands them over (followAppHost). Any thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <RURedOvarazEda/Host/KYScreenShareHost.h>

namespace ky::gst {

/// What an element hears of the host. Video frames and audio frames are offered to every listener; each
/// takes the kind it streams. Called on the host's threads: an implementation must not wait.
class HostListener {
public:
    virtual ~HostListener() = default;
    virtual void videoFrame(const std::shared_ptr<KYScreenShareVideoFrame>&) {}
    virtual void audioFrame(const std::shared_ptr<KYScreenShareAudioFrame>&) {}
    /// The broadcast finished; every frame the host received before is handed over first.
    virtual void broadcastFinished() = 0;
    /// The broadcaster went away without finishing (killed, say, or silent); a finish follows.
    virtual void broadcastLost() = 0;
    /// A connection was admitted anew before this frame (the broadcaster dialled again, or a newer one
    /// took over): what was not sent meanwhile is missing.
    virtual void streamBroke() = 0;
};

/// The host settings an element is given.
struct HostSettings {
    std::string appGroup;
    bool debug = false;
    bool operator==(const HostSettings&) const = default;
};

class HostHub {
public:
    static HostHub& shared();

    /// Adds `listener`, setting the host up for `settings` when no element uses it yet. An error text when
    /// other elements use the host with other settings: the process has one host.
    std::optional<std::string> attach(const HostSettings& settings, std::shared_ptr<HostListener> listener);
    /// Removes `listener`; the last one gone closes the host's listener and connection, unless the app
    /// runs the host.
    void detach(const HostListener* listener);
    /// For an app that sets the host up itself for `settings`, with its own delegate, and runs the elements
    /// in its process: from then on elements of those settings attach without setting the host up or
    /// cleaning it up, and the app's delegate hands them what it hears through the four calls below.
    void followAppHost(const HostSettings& settings);

    /// What the host's delegate heard, for every element attached (the hub's own delegate calls these).
    void videoFrame(const std::shared_ptr<KYScreenShareVideoFrame>& frame);
    void audioFrame(const std::shared_ptr<KYScreenShareAudioFrame>& frame);
    /// Waits (bounded) for the frames the finished notification overtook, then tells the elements.
    void broadcastFinished();
    void broadcastLost();
    /// The host's counts since the process made it.
    KYScreenShareHostStatistics statistics() const { return host_->statistics(); }

private:
    HostHub();
    std::vector<std::shared_ptr<HostListener>> listeners() const;
    // Tells the listeners when the host admitted a connection since the last frame.
    void noteAdmissions();
    // Returns once the host holds no connection up, `maxSeconds` at the most: the finished notification
    // may overtake the broadcaster's last frames, which come before the connection's end.
    void awaitConnectionEnd(double maxSeconds) const;

    const std::shared_ptr<KYScreenShareHost> host_;
    const std::shared_ptr<KYScreenShareHostDelegate> delegate_;
    // Serialises attach and detach, and with them the host's setup and cleanup. Held while the host
    // syncs with its queues, so the delegate, which runs there, never takes it.
    std::mutex membershipMutex_;
    std::optional<HostSettings> settings_;  // what the host was last set up for
    bool appRunsHost_ = false;
    // Guards listeners_ only, for the delegate's short copies.
    mutable std::mutex listenersMutex_;
    std::vector<std::shared_ptr<HostListener>> listeners_;
    std::atomic<std::uint64_t> admissionsSeen_{0};
};

}  // namespace ky::gst
