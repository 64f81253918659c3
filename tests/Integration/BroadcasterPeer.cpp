// The broadcaster process of the fault and soak tests: the library's sample handler over the real Linux
// adapters (runtime folder and app group from the arguments), fed the demo's test pattern, and audio
// when asked, at a steady rate on threads of its own, as the screen-recording service would. A third
// argument "shm" lets it use the shared-memory transport where the host offers it; else TCP alone.
//
//   start W H TW TH AUDIO [DEBUG]
//                           a new broadcast: W x H screen, TW x TH target, AUDIO 1 for application and
//                           microphone audio (44100 Hz, resampled to 48000 Hz), DEBUG 1 for the debug mode
//   stream FPS [FIRST]      deliver frames FIRST (0 unless told), FIRST + 1... of this broadcast (and
//                           audio) until halt or finish
//   halt                    stop delivering; replies as "counts" does, once nothing more is delivered
//   counts                  the frames of this broadcast: "sent=N offered=N limited=N shed=N converted=N
//                           unconnected=N noSlot=N written=N": delivered by this peer, and as the
//                           broadcaster's statistics count them (offered, dropped by the frame-rate limiter,
//                           shed by the memory guard, converted, dropped for want of a connection, dropped
//                           unconverted for want of a free slot of the shared-memory ring, and video
//                           messages written)
//   finish                  halt, then broadcastFinished
//   connected               "yes" while the broadcaster is connected (either transport), else "no"
//   connects                how often the broadcaster's connection came up, and went down, so far, and
//                           how many peers of another user it refused: "up=N down=M refused=R"
//   link                    the broadcaster's link statistics: "keepalives=N state=S" (S as the
//                           KYScreenShareBroadcasterConnectionState's number)
//   shm                     the shared-memory transport's statistics: "on=0|1 connections=N rings=N
//                           written=N noSlot=N releasesRefused=N fallbacks=N" (on: the connection now is one)
//   usage, in-use           what the process holds (ProcessUsage::now, ProcessUsage::inUse)
//   lifetime SECONDS        how long the peer may live at most (60 s unless told)
// Events: "log LINE" for each line the library logs, but the frame-rate limiter's.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <numbers>
#include <sstream>
#include <thread>
#include <vector>

#include "PatternFrames.h"
#include "PeerLog.h"
#include "RURedOvarazEda/Broadcast/KYScreenShareBroadcaster.h"
#include "RURedOvarazEda/Broadcast/KYScreenShareSampleHandler.h"
#include "RURedOvarazEda/Platform/Linux/KYLinuxPlatform.h"
#include "Support/PeerChannel.h"
#include "Support/ProcessUsage.h"

using ky::test::PeerChannel;

namespace {

// 1024 frames of 44100 Hz: big-endian stereo application audio and little-endian mono microphone audio,
// each buffer a continuation of the last.
class AudioSource {
public:
    ky::SampleBuffer app(std::uint64_t n) {
        for (std::size_t i = 0; i < kFrames; ++i) {
            const auto s = static_cast<std::uint16_t>(sample(n, i, 1000, 8000));
            app_[4 * i] = app_[4 * i + 2] = static_cast<std::uint8_t>(s >> 8);
            app_[4 * i + 1] = app_[4 * i + 3] = static_cast<std::uint8_t>(s & 0xff);
        }
        ky::SampleBuffer b;
        b.audio = ky::AudioBuffer{app_.data(), app_.size(),
                                  ky::AudioStreamDescription{kRate, ky::kAudioFormatFlagIsBigEndian, 2, 16}};
        return b;
    }
    ky::SampleBuffer mic(std::uint64_t n) {
        for (std::size_t i = 0; i < kFrames; ++i) {
            const std::int16_t s = sample(n, i, 440, 4000);
            std::memcpy(&mic_[2 * i], &s, 2);
        }
        ky::SampleBuffer b;
        b.audio = ky::AudioBuffer{mic_.data(), mic_.size(), ky::AudioStreamDescription{kRate, 0, 1, 16}};
        return b;
    }
    static constexpr double seconds() { return static_cast<double>(kFrames) / kRate; }

private:
    static constexpr std::size_t kFrames = 1024;
    static constexpr double kRate = 44100;
    static std::int16_t sample(std::uint64_t n, std::size_t i, double hz, double amplitude) {
        const double t = static_cast<double>(n * kFrames + i) / kRate;
        return static_cast<std::int16_t>(amplitude * std::sin(2 * std::numbers::pi * hz * t));
    }
    std::vector<std::uint8_t> app_ = std::vector<std::uint8_t>(kFrames * 4);
    std::vector<std::uint8_t> mic_ = std::vector<std::uint8_t>(kFrames * 2);
};

class Peer {
public:
    Peer(std::string appGroup, bool sharedMemory)
        : appGroup_(std::move(appGroup)), sharedMemory_(sharedMemory) {}

    void start(int w, int h, double tw, double th, bool audio, bool debug) {
        halt();
        width_ = w;
        height_ = h;
        audio_ = audio;
        auto options = std::make_shared<KYScreenShareBroadcasterOptions>();
        options->appGroup = appGroup_;
        options->setTargetFrameSize({tw, th});
        options->needAudioSampleBuffer = audio;
        options->needMicAudioSampleBuffer = audio;
        options->desiredSampleRate = 48000;
        options->setEnableDebug(debug);
        options->useSharedMemory = sharedMemory_;
        sent_ = 0;
        handler_->broadcastStartedWithSetupInfo(options);
    }

    // As a capture source keeps time: the ticks a stopped or starved process missed are skipped, not
    // delivered afterwards in a burst.
    static void waitForNextTick(std::chrono::steady_clock::time_point& next,
                                std::chrono::steady_clock::duration period) {
        next = std::max(next + period, std::chrono::steady_clock::now());
        std::this_thread::sleep_until(next);
    }

    void stream(double fps, std::uint64_t first = 0) {
        halt();
        running_ = true;
        threads_.emplace_back([this, fps, first] {
            ky::test::PatternFrames frames(width_, height_);
            const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                std::chrono::duration<double>(1.0 / fps));
            auto next = std::chrono::steady_clock::now();
            while (running_) {
                ky::SampleBuffer sample;
                sample.imageBuffer = frames.frame(static_cast<std::uint32_t>(first + sent_.load()));
                handler_->processSampleBuffer(sample, ky::RPSampleBufferTypeVideo);
                ++sent_;
                waitForNextTick(next, period);
            }
        });
        if (!audio_) return;
        threads_.emplace_back([this] {
            AudioSource source;
            const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                std::chrono::duration<double>(AudioSource::seconds()));
            auto next = std::chrono::steady_clock::now();
            for (std::uint64_t n = 0; running_; ++n) {
                handler_->processSampleBuffer(source.mic(n), ky::RPSampleBufferTypeAudioMic);
                handler_->processSampleBuffer(source.app(n), ky::RPSampleBufferTypeAudioApp);
                waitForNextTick(next, period);
            }
        });
    }

    std::uint64_t halt() {
        running_ = false;
        for (std::thread& t : threads_) t.join();
        threads_.clear();
        return sent_;
    }

    // As the system does: no samples while paused.
    void pause() {
        halt();
        handler_->broadcastPaused();
    }
    void resume(double fps) {
        handler_->broadcastResumed();
        stream(fps);
    }

    void finish() {
        halt();
        handler_->broadcastFinished();
    }

    std::string counts() const {
        const KYScreenShareBroadcasterStatistics s = handler_->statistics();
        return "sent=" + std::to_string(sent_.load()) + " offered=" + std::to_string(s.framesOffered) +
               " limited=" + std::to_string(s.framesDroppedByFrameRate) +
               " shed=" + std::to_string(s.framesDroppedByMemoryGuard) +
               " converted=" + std::to_string(s.framesConverted) +
               " unconnected=" + std::to_string(s.framesDroppedUnconnected) +
               " noSlot=" + std::to_string(s.sharedMemoryFramesDroppedNoSlot) +
               " written=" + std::to_string(s.videoMessagesWritten);
    }

    KYScreenShareBroadcasterStatistics statistics() const { return handler_->statistics(); }

    bool connected() const {
        auto broadcaster = std::dynamic_pointer_cast<KYScreenShareBroadcaster>(handler_->broadcaster());
        return broadcaster && broadcaster->statistics().connectionState ==
                                  KYScreenShareBroadcasterConnectionState::Connected;
    }

private:
    const std::string appGroup_;
    const bool sharedMemory_;
    const std::shared_ptr<KYScreenShareSampleHandler> handler_ = KYScreenShareSampleHandler::sharedInstance();
    int width_ = 0, height_ = 0;
    bool audio_ = false;
    std::atomic<bool> running_{false};
    std::atomic<std::uint64_t> sent_{0};
    std::vector<std::thread> threads_;
};

}  // namespace

int main(int argc, char** argv) {
    PeerChannel::start();
    if (argc < 3) return 2;
    ky::Platform platform = ky::makeLinuxPlatform(argv[1]);
    auto log = std::make_shared<ky::test::PeerLog>(
        platform.logSink, "drop frame by framerate setting",
        std::vector<std::string>{"Client Success", "Client DidDisconnect"});
    platform.logSink = log;
    if (!ky::test::kResidentMemoryIsMeaningful) {
        // The sanitizer's own memory alone passes the memory guard's limits: the guard is shown a reading
        // of 0, with which it lets every sample through.
        struct NoReading final : ky::ProcessMemory {
            std::int64_t residentBytes() override { return 0; }
        };
        platform.processMemory = std::make_shared<NoReading>();
    }
    // Kept to the end of the process: the library's threads use it until then.
    new ky::ScopedPlatform(std::move(platform));

    Peer peer(argv[2], argc > 3 && std::string(argv[3]) == "shm");
    while (std::optional<std::string> line = PeerChannel::command()) {
        std::istringstream in(*line);
        std::string verb;
        in >> verb;
        int w = 0, h = 0, audio = 0, debug = 0;
        double tw = 0, th = 0, number = 0;
        std::uint64_t first = 0;
        if (verb == "start" && in >> w >> h >> tw >> th >> audio) {
            in >> debug;
            peer.start(w, h, tw, th, audio != 0, debug != 0);
            PeerChannel::reply("ok");
        } else if (verb == "stream" && in >> number && number > 0) {
            in >> first;
            peer.stream(number, first);
            PeerChannel::reply("ok");
        } else if (verb == "halt") {
            peer.halt();
            PeerChannel::reply(peer.counts());
        } else if (verb == "counts") {
            PeerChannel::reply(peer.counts());
        } else if (verb == "pause") {
            peer.pause();
            PeerChannel::reply("ok");
        } else if (verb == "resume" && in >> number && number > 0) {
            peer.resume(number);
            PeerChannel::reply("ok");
        } else if (verb == "finish") {
            peer.finish();
            PeerChannel::reply("ok");
        } else if (verb == "shm") {
            const KYScreenShareBroadcasterStatistics s = peer.statistics();
            PeerChannel::reply("on=" + std::to_string(s.sharedMemoryTransport ? 1 : 0) +
                               " connections=" + std::to_string(s.sharedMemoryConnectionsMade) +
                               " rings=" + std::to_string(s.sharedMemoryRingsMade) +
                               " written=" + std::to_string(s.sharedMemoryFramesWritten) +
                               " noSlot=" + std::to_string(s.sharedMemoryFramesDroppedNoSlot) +
                               " releasesRefused=" + std::to_string(s.sharedMemoryReleasesRefused) +
                               " fallbacks=" + std::to_string(s.sharedMemoryFallbacks));
        } else if (verb == "connected") {
            PeerChannel::reply(peer.connected() ? "yes" : "no");
        } else if (verb == "connects") {
            PeerChannel::reply("up=" + std::to_string(log->count(0)) +
                               " down=" + std::to_string(log->count(1)) +
                               " refused=" + std::to_string(peer.statistics().peersRefusedOtherUser));
        } else if (verb == "link") {
            const KYScreenShareBroadcasterStatistics s = peer.statistics();
            PeerChannel::reply("keepalives=" + std::to_string(s.keepalivesWritten) +
                               " state=" + std::to_string(static_cast<int>(s.connectionState)));
        } else if (verb == "usage") {
            PeerChannel::reply(ky::test::ProcessUsage::now().text());
        } else if (verb == "in-use") {
            PeerChannel::reply(ky::test::ProcessUsage::inUse().text());
        } else if (verb == "lifetime" && in >> number) {
            alarm(static_cast<unsigned>(number));
            PeerChannel::reply("ok");
        } else {
            PeerChannel::reply("unknown: " + *line);
        }
    }
    peer.halt();
    std::_Exit(0);  // the library's singletons and threads end with the process
}
