// The host process of the fault and soak tests: the library's host over the real Linux adapters (runtime
// folder and app group from the arguments). Its delegate checks every video frame against the demo's
// pattern, painted and converted here again from the index the frame carries, and counts audio frames. A
// third argument "shm" has it offer the shared-memory transport; else TCP alone.
//
//   setup W H TW TH [DEBUG]
//                     set the host up (DEBUG 1: in debug mode); frames are expected from a W x H screen at
//                     a TW x TH target
//   stall             the delegate holds on to the next frame until resume (30 s at most)
//   resume
//   stats             "frames=N exact=N corrupt=N gaps=N disorder=N first=I last=I audio=N", counted
//                     since setup or the last reset (first and last -1 before a frame)
//   reset
//   usage, in-use     what the process holds (ProcessUsage::now, ProcessUsage::inUse)
//   lifetime SECONDS  how long the peer may live at most (60 s unless told)
//   link              the host's link statistics: "admitted=N silent=N notAHeader=N noToken=N
//                     wrongToken=N crowdedOut=N superseded=N started=N finished=N lost=N
//                     silentBroadcasters=N takenOver=N publishFailures=N"
//   shm               the shared-memory transport's statistics: "admitted=N otherUser=N ringsRefused=N
//                     frames=N audio=N releasesUnsent=N badHeader=N badSize=N"
//   cut-shm           closes every shared-memory connection accepted so far, as a failing link would;
//                     replies with how many
// Events: "started", "finished", "lost", "publishFailed ERROR" as the delegate hears of them; "log LINE" for
// each line the library logs; "stalled" when the delegate starts holding a frame.

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <sstream>

#include "PatternFrames.h"
#include "PeerLog.h"
#include "RURedOvarazEda/Broadcast/KYScreen/KYSrceenVideoReceiver.h"
#include "RURedOvarazEda/Host/KYScreenShareHost.h"
#include "RURedOvarazEda/Link/KYScreenShareKeys.h"
#include "RURedOvarazEda/Platform/Linux/KYLinuxPlatform.h"
#include "Support/PacketSocketCutter.h"
#include "Support/PeerChannel.h"
#include "Support/ProcessUsage.h"

using ky::test::PeerChannel;

namespace {

class Checker {
public:
    void expect(int w, int h, ky::Size target) {
        std::lock_guard lock(mutex_);
        pattern_ = std::make_unique<ky::test::PatternFrames>(w, h);
        target_ = target;
    }

    // Socket delegate queue.
    void video(const ky::Value& message) {
        holdIfStalled();
        const ky::Data& data = message[KYScreenShareVideoFrameDataKey].dataValue();
        const auto w = static_cast<int>(message[KYScreenShareVideoFrameWidthKey].integerValue());
        const auto h = static_cast<int>(message[KYScreenShareVideoFrameHeightKey].integerValue());
        std::lock_guard lock(mutex_);
        ++frames_;
        const bool fits =
            pattern_ && w > 0 && h > 0 && data.size() == static_cast<std::size_t>(w) * h * 3 / 2;
        const std::optional<std::uint32_t> index =
            fits ? ky::demo::FramePattern::decodeIndex(data.bytes(), static_cast<std::size_t>(w), w, h)
                 : std::nullopt;
        if (!index) {
            ++corrupt_;
            return;
        }
        ky::Data expected;
        KYSrceenVideoReceiver::createI420VideoFrameFromPixelBuffer(pattern_->frame(*index), target_,
                                                                   std::nullopt, &expected);
        if (expected == data)
            ++exact_;
        else
            ++corrupt_;
        if (first_ < 0) first_ = *index;
        if (last_ >= 0 && *index <= last_) ++disorder_;
        if (last_ >= 0 && *index > last_ + 1) gaps_ += *index - last_ - 1;
        last_ = *index;
    }

    void audio(const KYScreenShareAudioFrame& frame) {
        std::lock_guard lock(mutex_);
        if (frame.sampleRate == 48000 && frame.channels == 2 && frame.samplesPerChannel > 0) ++audio_;
    }

    std::string stats() {
        std::lock_guard lock(mutex_);
        std::ostringstream out;
        out << "frames=" << frames_ << " exact=" << exact_ << " corrupt=" << corrupt_ << " gaps=" << gaps_
            << " disorder=" << disorder_ << " first=" << first_ << " last=" << last_ << " audio=" << audio_;
        return out.str();
    }
    void reset() {
        std::lock_guard lock(mutex_);
        frames_ = exact_ = corrupt_ = gaps_ = disorder_ = audio_ = 0;
        first_ = last_ = -1;
    }

    void stall(bool on) {
        {
            std::lock_guard lock(stallMutex_);
            stalled_ = on;
        }
        resumed_.notify_all();
    }

private:
    void holdIfStalled() {
        std::unique_lock lock(stallMutex_);
        if (!stalled_) return;
        PeerChannel::event("stalled");
        resumed_.wait_for(lock, std::chrono::seconds(30), [&] { return !stalled_; });
    }

    std::mutex mutex_;
    std::unique_ptr<ky::test::PatternFrames> pattern_;
    ky::Size target_;
    std::int64_t frames_ = 0, exact_ = 0, corrupt_ = 0, gaps_ = 0, disorder_ = 0, audio_ = 0;
    std::int64_t first_ = -1, last_ = -1;

    std::mutex stallMutex_;
    std::condition_variable resumed_;
    bool stalled_ = false;
};

}  // namespace

int main(int argc, char** argv) {
    PeerChannel::start();
    if (argc < 3) return 2;
    ky::Platform platform = ky::makeLinuxPlatform(argv[1]);
    platform.logSink = std::make_shared<ky::test::PeerLog>(platform.logSink, "");
    const auto cutter = std::make_shared<ky::test::PacketSocketCutter>();
    cutter->install(platform);
    // Kept to the end of the process: the library's threads use it until then.
    new ky::ScopedPlatform(std::move(platform));

    auto checker = std::make_shared<Checker>();
    auto delegate = std::make_shared<KYScreenShareHostDelegate>();
    delegate->onBroadcastStarted = [] { PeerChannel::event("started"); };
    delegate->onBroadcastPaused = [] { PeerChannel::event("paused"); };
    delegate->onBroadcastResumed = [] { PeerChannel::event("resumed"); };
    delegate->onBroadcastFinished = [] { PeerChannel::event("finished"); };
    delegate->onBroadcastLost = [] { PeerChannel::event("lost"); };
    delegate->onPublishFailed = [](const ky::Error& error) {
        PeerChannel::event("publishFailed " + error.description());
    };
    delegate->onReceiveVideoFrameInfo = [checker](const ky::Value& message) { checker->video(message); };
    delegate->onReceiveAudioFrame = [checker](std::shared_ptr<KYScreenShareAudioFrame> frame) {
        if (frame) checker->audio(*frame);
    };
    auto options = std::make_shared<KYScreenShareHostOptions>();
    options->appGroup = argv[2];
    options->offerSharedMemory = argc > 3 && std::string(argv[3]) == "shm";
    options->setDelegate(delegate);

    while (std::optional<std::string> line = PeerChannel::command()) {
        std::istringstream in(*line);
        std::string verb;
        in >> verb;
        int w = 0, h = 0;
        double tw = 0, th = 0, seconds = 0;
        if (verb == "setup" && in >> w >> h >> tw >> th) {
            int debug = 0;
            in >> debug;
            options->setEnableDebug(debug != 0);
            checker->expect(w, h, {tw, th});
            KYScreenShareHost::sharedInstance()->setupScreenshareOptions(options);
            PeerChannel::reply("ok");
        } else if (verb == "stall" || verb == "resume") {
            checker->stall(verb == "stall");
            PeerChannel::reply("ok");
        } else if (verb == "stats") {
            PeerChannel::reply(checker->stats());
        } else if (verb == "reset") {
            checker->reset();
            PeerChannel::reply("ok");
        } else if (verb == "link") {
            const KYScreenShareHostStatistics s = KYScreenShareHost::sharedInstance()->statistics();
            std::ostringstream out;
            out << "admitted=" << s.connectionsAdmitted << " silent=" << s.peersRefusedSilent
                << " notAHeader=" << s.peersRefusedNotAHeader << " noToken=" << s.peersRefusedMissingToken
                << " wrongToken=" << s.peersRefusedWrongToken << " crowdedOut=" << s.peersCrowdedOut
                << " superseded=" << s.peersRefusedSuperseded << " started=" << s.broadcastsStarted
                << " finished=" << s.broadcastsFinished << " lost=" << s.broadcastsLost
                << " silentBroadcasters=" << s.broadcastersSilent << " takenOver=" << s.broadcastsTakenOver
                << " publishFailures=" << s.addressPublishFailures;
            PeerChannel::reply(out.str());
        } else if (verb == "shm") {
            const KYScreenShareHostStatistics s = KYScreenShareHost::sharedInstance()->statistics();
            std::ostringstream out;
            out << "admitted=" << s.sharedMemoryConnectionsAdmitted
                << " otherUser=" << s.sharedMemoryPeersRefusedOtherUser
                << " ringsRefused=" << s.sharedMemoryRingsRefused
                << " frames=" << s.sharedMemoryVideoFramesReceived
                << " audio=" << s.sharedMemoryAudioBlocksReceived
                << " releasesUnsent=" << s.sharedMemoryReleasesUnsent
                << " badHeader=" << s.messagesRefusedBadHeader << " badSize=" << s.messagesRefusedBadSize;
            PeerChannel::reply(out.str());
        } else if (verb == "cut-shm") {
            PeerChannel::reply(std::to_string(cutter->cut()));
        } else if (verb == "usage") {
            PeerChannel::reply(ky::test::ProcessUsage::now().text());
        } else if (verb == "in-use") {
            PeerChannel::reply(ky::test::ProcessUsage::inUse().text());
        } else if (verb == "lifetime" && in >> seconds) {
            alarm(static_cast<unsigned>(seconds));
            PeerChannel::reply("ok");
        } else {
            PeerChannel::reply("unknown: " + *line);
        }
    }
    checker->stall(false);
    std::_Exit(0);  // the library's singletons and threads end with the process
}
