/*
 * Lets several listeners share the process's one screen-share host: its callbacks arrive through a
 * single delegate and are passed to a snapshot of the attached listeners. The first attach sets
 * the host up and the last detach cleans it up, unless followAppHost has left both to the app.
 * membershipMutex_ orders those three calls and is taken before listenersMutex_, which guards just
 * the list, so frames can still be passed on while a setup or cleanup runs.
 */
#include "KYGstHostHub.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace ky::gst {

namespace {
// How long the finish may wait for the frames it overtook: they come before the connection's end.
constexpr double kFinishDrainSeconds = 2;
}  // namespace

HostHub& HostHub::shared() {
    // Never destroyed: the host's threads may still call its delegate while the process exits.
    static HostHub* const hub = new HostHub;
    return *hub;
}

HostHub::HostHub()
    : host_(KYScreenShareHost::sharedInstance()), delegate_(std::make_shared<KYScreenShareHostDelegate>()) {
    delegate_->onReceiveVideoFrame = [this](std::shared_ptr<KYScreenShareVideoFrame> frame) {
        videoFrame(frame);
    };
    delegate_->onReceiveAudioFrame = [this](std::shared_ptr<KYScreenShareAudioFrame> frame) {
        audioFrame(frame);
    };
    delegate_->onBroadcastFinished = [this] { broadcastFinished(); };
    delegate_->onBroadcastLost = [this] { broadcastLost(); };
}

void HostHub::videoFrame(const std::shared_ptr<KYScreenShareVideoFrame>& frame) {
    // Comes first so that a queue has the break noted before it takes this frame.
    noteAdmissions();
    for (const auto& l : listeners()) l->videoFrame(frame);
}

void HostHub::audioFrame(const std::shared_ptr<KYScreenShareAudioFrame>& frame) {
    noteAdmissions();
    for (const auto& l : listeners()) l->audioFrame(frame);
}

void HostHub::broadcastFinished() {
    // A FrameQueue refuses frames once it has ended, so the finish is held back while a connection
    // is still up, for about 2 seconds at most.
    awaitConnectionEnd(kFinishDrainSeconds);
    for (const auto& l : listeners()) l->broadcastFinished();
}

void HostHub::broadcastLost() {
    for (const auto& l : listeners()) l->broadcastLost();
}

void HostHub::followAppHost(const HostSettings& settings) {
    std::lock_guard membership(membershipMutex_);
    settings_ = settings;
    appRunsHost_ = true;
}

std::optional<std::string> HostHub::attach(const HostSettings& settings,
                                           std::shared_ptr<HostListener> listener) {
    std::lock_guard membership(membershipMutex_);
    if (appRunsHost_) {
        if (settings_ != settings)
            return "the app runs the process's host for app group \"" + settings_->appGroup + "\"" +
                   (settings_->debug ? " in debug mode" : "");
    } else if (listeners().empty()) {
        auto options = std::make_shared<KYScreenShareHostOptions>();
        options->appGroup = settings.appGroup;
        // TCP only: the elements' queues hold more frames than a shared-memory ring has slots, and a
        // frame the broadcaster drops for want of a slot would reach them as a gap unmarked.
        options->offerSharedMemory = false;
        options->setEnableDebug(settings.debug);
        options->setDelegate(delegate_);
        host_->setupScreenshareOptions(options);
        settings_ = settings;
        // Returning here leaves the list empty, so the next attach runs the setup again with its
        // own settings.
        if (auto reason = host_->userDefaults()->unsharedReason())
            return "screen sharing is unavailable: " + *reason;
    } else if (settings_ != settings) {
        return "the process's one host already serves app group \"" + settings_->appGroup + "\"" +
               (settings_->debug ? " in debug mode" : "") + " for another element";
    }
    std::lock_guard lock(listenersMutex_);
    listeners_.push_back(std::move(listener));
    return std::nullopt;
}

void HostHub::detach(const HostListener* listener) {
    std::lock_guard membership(membershipMutex_);
    bool last = false;
    {
        std::lock_guard lock(listenersMutex_);
        std::erase_if(listeners_, [&](const auto& l) { return l.get() == listener; });
        last = listeners_.empty();
    }
    // The list's lock is released by now, so callbacks can still copy the list during cleanup,
    // while membershipMutex_ keeps a new setup waiting.
    if (last && !appRunsHost_) host_->cleanup();
}

// Returns a copy so that listeners are called without the lock; one detached meanwhile stays alive
// through the copy and may still get that call.
std::vector<std::shared_ptr<HostListener>> HostHub::listeners() const {
    std::lock_guard lock(listenersMutex_);
    return listeners_;
}

void HostHub::noteAdmissions() {
    const std::uint64_t admitted = host_->statistics().connectionsAdmitted;
    // Of concurrent callbacks one reports a change: with 1 seen and 2 admitted, the first exchange
    // returns 1 and goes on to mark the break, the next returns 2 and stops here.
    if (admissionsSeen_.exchange(admitted, std::memory_order_relaxed) == admitted) return;
    for (const auto& l : listeners()) l->streamBroke();
}

void HostHub::awaitConnectionEnd(double maxSeconds) const {
    auto up = [&] {
        const auto connections = host_->clientSocket();
        return std::any_of(connections.begin(), connections.end(),
                           [](const auto& c) { return c->isConnected(); });
    };
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(maxSeconds);
    // With no connection up this returns at once, without sleeping.
    while (up() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

}  // namespace ky::gst
