// ky-host: the host process. It sets up the library's shared host with a delegate that records every
// video message, and runs a media engine's pull loop for the audio. It ends on the broadcast's finished
// notification (or its loss: the broadcaster went away without finishing), after --seconds, on
// SIGINT/SIGTERM or when its --view window is closed, always closing its files cleanly. A file it cannot
// write (a full disk) is told at once and ends the recording, the files left whole; the exit code says so.
// With --webrtc it serves the stream to browsers too, and at the finish waits until their pages know.

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "AudioRecorder.h"
#include "KYWebRtcServer.h"
#include "LiveView.h"
#include "PipeWireCamera.h"
#include "RURedOvarazEda/Host/KYScreenShareHost.h"
#include "RURedOvarazEda/Host/KYScreenShareHostDelegate.h"
#include "RURedOvarazEda/Host/KYScreenShareHostOptions.h"
#include "RURedOvarazEda/Link/KYScreenShareKeys.h"
#include "RURedOvarazEda/Platform/KYPlatform.h"
#include "VideoRecorder.h"
#include "WriteErrors.h"
#include "common/JsonFile.h"
#include "common/Pacer.h"
#include "common/ProcessEnd.h"
#include "common/StatisticsJson.h"
#include "common/StopSignal.h"
#include "common/Transport.h"
#include "tools/CommandLine.h"

namespace {

using namespace ky::demo;
using namespace ky::tools;

// The lifecycle events as the delegate saw them, in order (they arrive on the notification thread).
class EventLog {
public:
    void add(const char* event) {
        std::lock_guard lock(mutex_);
        events_.emplace_back(event);
        // A lost broadcast ends as a finished one does; the first of the two names the end.
        if (std::string_view(event) == "finished" || std::string_view(event) == "lost") {
            if (endedBy_.empty()) endedBy_ = event;
            finished_.store(true);
        }
    }
    bool finished() const { return finished_.load(); }
    std::string endedBy() const {
        std::lock_guard lock(mutex_);
        return endedBy_;
    }
    std::vector<std::string> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> events_;
    std::string endedBy_;
    std::atomic<bool> finished_{false};
};

// Without any frame, --stop-after counts from this long after the start.
constexpr double kFirstFrameWaitSeconds = 10;
// The library closes the connection on the finished notification, which may overtake the last frames
// still on their way over the socket (on a loaded machine the reading thread can lag seconds behind):
// the delegate holds the host back until the broadcaster's end of the connection has come through, after
// everything it sent.
constexpr double kDrainMaxSeconds = 10;
// After the finished notification the library still hands over what it read before the connection
// ended, until it has closed its listener.
constexpr double kCleanupMaxSeconds = 2;
// Viewers' pages look at the broadcast's state twice a second: this leaves room for a slow one.
constexpr double kViewersToldMaxSeconds = 3;
constexpr int kDefaultWebRtcPort = 8088;
constexpr int kExitWriteFailed = 3;

double mediaClockSeconds() {
    return ky::Platform::current().clock().now();
}

// Returns once no connection of the host is up any more, or after `maxSeconds` at the most. A connection
// goes down when its socket has read the peer's end, after all the messages before it.
void awaitConnectionEnd(const KYScreenShareHost& host, double maxSeconds) {
    auto up = [&] {
        const auto connections = host.clientSocket();
        return std::any_of(connections.begin(), connections.end(),
                           [](const auto& c) { return c->isConnected(); });
    };
    for (const double until = mediaClockSeconds() + maxSeconds; up() && mediaClockSeconds() < until;)
        Pacer::sleepUntil(Pacer::nowNanoseconds() + 10'000'000);
}

// The timestamp from the message itself: the frame object drops its fraction of a millisecond.
void offerToCamera(PipeWireCamera& camera, const ky::Value& message) {
    const auto frame = KYScreenShareHost::ConvertToVideoFrame(message);
    if (frame->videoData)
        camera.offer(*frame->videoData, frame->width, frame->height,
                     message[KYScreenShareVideoFrameTimestampKey].doubleValue());
}

nlohmann::json webRtcJson(const ky::webrtc::ViewerServer& server) {
    const auto s = server.statistics();
    return {{"url", server.url()},
            {"viewersJoined", s.viewersJoined},
            {"viewersLeft", s.viewersLeft},
            {"viewersWatching", s.viewersWatching}};
}

}  // namespace

int main(int argc, char** argv) {
    CommandLine cl(
        "ky-host",
        "The host process: receives a broadcast from ky-broadcast and writes it to files.\n"
        "Exit codes: 0 when every file was written; 1 when screen sharing is unavailable (also when the\n"
        "host's address cannot be written to the app group's settings, told on stderr at once); 2 for a bad\n"
        "command line, an output folder it cannot make, a --view without a display, a --pipewire without\n"
        "a PipeWire daemon or a --webrtc that cannot serve; 3 when an output file could not be written (a\n"
        "full disk, say): stderr names the file and the reason as it happens, the files end whole at that\n"
        "point, and stats.json lists it under writeErrors.",
        {{"--out", "DIR",
          "output folder (default out/host): video.y4m, audio.wav, last-frame.png, stats.json"},
         {"--app-group", "NAME", "app group shared with the broadcaster (default group.kydemo)"},
         {"--debug", "", "debug mode: listen on the fixed port 8982"},
         {ky::demo::kTransportOption, "tcp|shm|auto", ky::demo::kTransportHelp},
         {"--frame-rate", "N", "frame rate written into the Y4M header (default 30)"},
         {"--seconds", "S", "end after S seconds even without the finished notification (default: none)"},
         {"--stop-after", "S",
          "ask the broadcaster to stop (stopBroadcaster) after S seconds of streaming, counted from the\n"
          "first frame received (from the start plus 10 s when no frame comes)"},
         {"--view", "", "show the frames live in a window (closing it ends the host, as Ctrl-C does)"},
         {"--pipewire", "",
          "publish the frames as a PipeWire camera while ky-host runs: the Video/Source node\n"
          "\"ky-host <app group>\", I420 at the frames' size, each frame sent once as it arrives"},
         {"--webrtc", "[PORT]",
          "serve a viewer page on http://127.0.0.1:PORT/ (default 8088, 0: any free port) and stream the\n"
          "screen (VP8, or --webrtc-codec) and sound (Opus) to each browser that opens it over WebRTC;\n"
          "the sound goes there, not to audio.wav"},
         {"--webrtc-codec", "CODEC", "the video codec --webrtc sends: vp8 (default) or h264"},
         {"--progress", "",
          "print JSON lines on stdout: ready, then progress four times a second (with writeErrors)"}});
    if (std::optional<int> exitCode = cl.parseOrExitCode(argc, argv)) return *exitCode;
    const std::string out = cl.text("--out", "out/host");
    const double frameRate = cl.number("--frame-rate", 30, 1, 240);
    const double seconds = cl.number("--seconds", 0, 0, 86400);
    const double stopAfter = cl.number("--stop-after", 0, 0, 86400);
    // A bare --webrtc takes the default port.
    const auto webrtcPort = static_cast<int>(cl.text("--webrtc", "").empty()
                                                 ? kDefaultWebRtcPort
                                                 : cl.count("--webrtc", kDefaultWebRtcPort, 0, 65535));
    if (!cl.ok()) {
        std::fprintf(stderr, "ky-host: %s\n", cl.error().c_str());
        return 2;
    }
    const std::optional<ky::demo::Transport> transport =
        ky::demo::parseTransport(cl.text(ky::demo::kTransportOption, "auto"));
    if (!transport) {
        std::fprintf(stderr, "ky-host: --transport takes tcp, shm or auto\n");
        return 2;
    }
    std::error_code ec;
    std::filesystem::create_directories(out, ec);
    if (!std::filesystem::is_directory(out, ec)) {
        std::fprintf(stderr, "ky-host: cannot create the folder %s\n", out.c_str());
        return 2;
    }
    StopSignal::install();
    const std::string appGroup = cl.text("--app-group", "group.kydemo");
    std::shared_ptr<LiveView> view;
    if (cl.has("--view")) {
        std::string error;
        if (!(view = LiveView::open(appGroup, error))) {
            std::fprintf(stderr, "ky-host: --view: %s\n", error.c_str());
            return 2;
        }
    }
    std::shared_ptr<PipeWireCamera> camera;
    if (cl.has("--pipewire")) {
        std::string error;
        if (!(camera = PipeWireCamera::open("ky-host " + appGroup, error))) {
            std::fprintf(stderr, "ky-host: --pipewire: %s\n", error.c_str());
            return 2;
        }
    }

    std::shared_ptr<ky::webrtc::ViewerServer> webrtc;
    if (cl.has("--webrtc")) {
        std::string error;
        const auto codec = ky::webrtc::videoCodecNamed(cl.text("--webrtc-codec", "vp8"));
        if (!codec) {
            std::fprintf(stderr, "ky-host: --webrtc-codec: vp8 or h264\n");
            return 2;
        }
        if (!(webrtc =
                  ky::webrtc::ViewerServer::open({appGroup, cl.has("--debug"), webrtcPort, *codec}, error))) {
            std::fprintf(stderr, "ky-host: --webrtc: %s\n", error.c_str());
            return 2;
        }
        std::fprintf(stderr, "ky-host: viewers watch at %s\n", webrtc->url().c_str());
    }

    // The delegate's calls come on the library's threads, which go on until the process ends: what they
    // touch is shared with them, so a call still under way when main ends finds it whole.
    const auto writeErrors = std::make_shared<WriteErrors>();
    const auto video = std::make_shared<VideoRecorder>(out, static_cast<int>(frameRate), writeErrors);
    const auto events = std::make_shared<EventLog>();
    AudioRecorder audio(out + "/audio.wav", writeErrors);

    // Video as dictionaries; no audio operation, so audio goes to the store and is pulled below.
    auto delegate = std::make_shared<KYScreenShareHostDelegate>();
    delegate->onBroadcastStarted = [events] { events->add("started"); };
    delegate->onBroadcastPaused = [events] { events->add("paused"); };
    delegate->onBroadcastResumed = [events] { events->add("resumed"); };
    delegate->onBroadcastLost = [events, webrtc] {
        if (webrtc) webrtc->broadcastLost();
        events->add("lost");
    };
    // The broadcaster cannot be told where to connect: nothing will arrive until the settings can be
    // written, so the host says why at once and ends.
    const auto unpublished = std::make_shared<std::atomic<bool>>(false);
    delegate->onPublishFailed = [unpublished](const ky::Error& error) {
        std::fprintf(stderr, "ky-host: screen sharing is unavailable: %s\n", error.description().c_str());
        unpublished->store(true);
    };
    auto host = KYScreenShareHost::sharedInstance();
    delegate->onBroadcastFinished = [events, host, webrtc] {
        awaitConnectionEnd(*host, kDrainMaxSeconds);
        if (webrtc) webrtc->broadcastFinished();
        events->add("finished");
    };
    delegate->onReceiveVideoFrameInfo = [video, view, camera, webrtc](const ky::Value& message) {
        const double nowMs = mediaClockSeconds() * 1000.0;
        video->onFrame(message, nowMs);
        if (view) view->offer(message, nowMs);
        if (camera) offerToCamera(*camera, message);
        if (webrtc) webrtc->videoFrame(KYScreenShareHost::ConvertToVideoFrame(message));
    };
    // The viewers take the audio as it comes; the store, and so audio.wav, get none.
    if (webrtc)
        delegate->onReceiveAudioFrame = [webrtc](std::shared_ptr<KYScreenShareAudioFrame> frame) {
            webrtc->audioFrame(frame);
        };

    auto options = std::make_shared<KYScreenShareHostOptions>();
    options->appGroup = appGroup;
    options->setEnableDebug(cl.has("--debug"));
    options->offerSharedMemory = ky::demo::allowsSharedMemory(*transport);
    // The viewers' encode holds frames while the next come: the ring gets a slot for each.
    if (webrtc) options->sharedMemoryFramesHeld = ky::webrtc::ViewerServer::kFramesHeld;
    options->setDelegate(delegate);

    host->setupScreenshareOptions(options);
    if (const auto reason = host->userDefaults()->unsharedReason()) {
        std::fprintf(stderr, "ky-host: screen sharing is unavailable: %s\n", reason->c_str());
        endWithLibraryRunning(1);
    }
    const bool progress = cl.has("--progress");
    if (progress) {
        nlohmann::json ready{{"event", "ready"}};
        if (webrtc) ready["webrtcUrl"] = webrtc->url();
        std::printf("%s\n", ready.dump().c_str());
        std::fflush(stdout);
    }

    const double readyAt = mediaClockSeconds();
    std::optional<double> stopRequestedAt, finishedAt;
    // The library's latency covers its last few seconds, which after the stream's end hold no frame: the
    // figures kept are those of the last reading that had frames.
    KYScreenShareHostStatistics lastWithFrames;
    bool viewClosed = false;
    Pacer pacer(0.010);
    for (std::uint64_t tick = 0; !StopSignal::requested(); ++tick) {
        const double now = mediaClockSeconds();
        if (events->finished()) {
            if (!finishedAt) finishedAt = now;
            const bool viewersTold =
                !webrtc || webrtc->finishTold() || now - *finishedAt >= kViewersToldMaxSeconds;
            if ((!host->serverSocket() || now - *finishedAt >= kCleanupMaxSeconds) && viewersTold) break;
        }
        if (seconds > 0 && now - readyAt >= seconds) break;
        if (unpublished->load()) break;
        const auto p = video->progress();
        // Counted from the first frame, the stop comes after S seconds of streaming however long the
        // broadcaster took to find the host.
        const double stopFrom = p.firstFrameAt.value_or(readyAt + kFirstFrameWaitSeconds);
        if (stopAfter > 0 && !stopRequestedAt && now >= stopFrom + stopAfter) {
            host->stopBroadcaster();
            stopRequestedAt = now;
        }
        audio.step(*host, now);
        // Closing the window ends the host as a signal does.
        if (view && !view->step(now)) {
            viewClosed = true;
            break;
        }
        if (tick % 25 == 0) {
            const KYScreenShareHostStatistics s = host->statistics();
            if (s.latencySamples > 0) lastWithFrames = s;
            if (progress) {
                nlohmann::json line = toJson(s);
                line.update({{"event", "progress"},
                             {"framesMissing", p.missing},
                             {"framesOutOfOrder", p.outOfOrder},
                             {"lastIndex", orNull(p.lastIndex)},
                             {"lastIndexAt", p.lastIndexAt},
                             {"audioSeconds", audio.secondsWritten()},
                             {"writeErrors", writeErrors->list()}});
                if (webrtc) line["webrtc"] = webRtcJson(*webrtc);
                std::printf("%s\n", line.dump().c_str());
                std::fflush(stdout);
            }
        }
        pacer.wait();
    }
    // The audio file runs up to the end, however late the loop noticed it.
    const double endedAt = mediaClockSeconds();
    audio.step(*host, endedAt);
    // Stop taking frames before the files close; the library may still deliver until it cleans up.
    video->close();
    if (view) view->close();
    audio.close();

    const KYScreenShareHostStatistics link = host->statistics();
    if (link.latencySamples > 0) lastWithFrames = link;
    nlohmann::json stats = toJson(link);
    stats["latencyMs"] = toJson(lastWithFrames)["latencyMs"];
    stats.update(video->stats());
    stats.update(audio.stats());
    stats["writeErrors"] = writeErrors->list();
    if (webrtc) stats["webrtc"] = webRtcJson(*webrtc);
    stats["appGroup"] = *options->appGroup;
    stats["seconds"] = endedAt - readyAt;
    stats["events"] = events->events();
    stats["stopRequested"] = stopRequestedAt.has_value();
    stats["endedBy"] = events->finished()        ? events->endedBy()
                       : unpublished->load()     ? "unpublished"
                       : viewClosed              ? "view"
                       : StopSignal::requested() ? "signal"
                                                 : "seconds";
    // On the media clock, which both processes share.
    stats["times"] = {{"ready", readyAt},
                      {"firstFrame", orNull(video->progress().firstFrameAt)},
                      {"audioStarted", orNull(audio.startedAt())},
                      {"stopRequested", orNull(stopRequestedAt)},
                      {"ended", endedAt}};
    const std::string statsPath = out + "/stats.json";
    if (std::string error; !writeJsonFile(statsPath, stats, &error)) {
        writeErrors->note(statsPath, error);
    } else if (writeErrors->any()) {
        std::fprintf(stderr, "ky-host: the files end at the first write error (writeErrors in %s)\n",
                     statsPath.c_str());
    }
    endWithLibraryRunning(writeErrors->any() ? kExitWriteFailed : unpublished->load() ? 1 : 0);
}
