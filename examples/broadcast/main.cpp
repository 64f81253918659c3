// ky-broadcast: the broadcaster process. It plays the screen-recording service: starts a broadcast on
// the library's shared sample handler, delivers screen video, app audio and microphone audio at real-time
// pace in the formats that service uses (or those of the given files, an X display's screen, or the
// desktop's screen or a node through PipeWire, as their frames come), and finishes the broadcast after
// --seconds, on SIGINT/SIGTERM, when the host asks it to stop, or when the screen source ends (a display
// that went away, a screen-cast session closed, a file that cannot be read any more).

#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "AudioSource.h"
#include "MemoryAllowance.h"
#include "RURedOvarazEda/Broadcast/KYScreenShareBroadcaster.h"
#include "RURedOvarazEda/Broadcast/KYScreenShareBroadcasterOptions.h"
#include "RURedOvarazEda/Broadcast/KYScreenShareSampleHandler.h"
#include "RURedOvarazEda/Platform/KYPlatform.h"
#include "VideoSource.h"
#include "common/DemoDefaults.h"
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

// The kernel's high-water mark of this process's resident memory.
std::int64_t peakResidentBytes() {
    std::ifstream status("/proc/self/status");
    std::string key;
    for (std::int64_t kilobytes = 0; status >> key;) {
        if (key == "VmHWM:" && status >> kilobytes) return kilobytes * 1024;
        status.ignore(1 << 10, '\n');
    }
    return 0;
}

// When the link came up, as the statistics read on the main thread show it: the last reading that found
// the broadcaster unconnected (no frame was converted before it) and the first that found a connection
// made.
struct LinkTimes {
    double lastSeenUnconnected = 0;
    std::optional<double> connected;

    void note(const KYScreenShareBroadcasterStatistics& s, double now) {
        if (connected) return;
        if (s.connectionsMade > 0)
            connected = now;
        else if (s.connectionState == KYScreenShareBroadcasterConnectionState::Unconnected)
            lastSeenUnconnected = now;
    }
};

// What the PipeWire source counted: frames as they came and as repeated on a still screen, its CPU time.
nlohmann::json pipeWireStats(const PipeWireSource& source) {
    return {{"framesReceived", source.framesReceived()},
            {"framesRepeated", source.framesRepeated()},
            {"cpuMsPerFrame", source.cpuSecondsPerFrame() * 1000},
            {"offeredRestoreToken", source.offeredRestoreToken()}};
}

// One stream's thread: a buffer every `period` seconds until `running` drops.
std::thread startStream(double period, const std::atomic<bool>& running,
                        std::function<bool(std::uint64_t)> deliver) {
    return std::thread([period, &running, deliver = std::move(deliver)] {
        Pacer pacer(period);
        for (std::uint64_t n = 0; running.load() && deliver(n); ++n) pacer.wait();
    });
}

}  // namespace

int main(int argc, char** argv) {
    CommandLine cl(
        "ky-broadcast",
        "The broadcaster process: streams a screen and audio to a running ky-host through the library.",
        {{"--video", "FILE.y4m", "screen from a 4:2:0 Y4M file (looped) instead of the pattern"},
         {"--x11", "[DISPLAY]", "screen from an X display (default $DISPLAY) through MIT-SHM"},
         {"--portal", "", "the desktop's screen through the ScreenCast portal and PipeWire (Wayland)"},
         {"--pipewire", "NODE", "screen from a PipeWire video node (its name, serial or id)"},
         {"--pattern", "WxH", "size of the built-in moving pattern (default 1170x2532)"},
         {"--orientation", "N",
          "orientation code every frame carries: 1 up (default), 6 turned right, 8 turned left"},
         {"--source-fps", "N",
          "screen frames per second offered (default 60, the file's rate, or 30 for a display)"},
         {"--app-audio", "FILE.wav", "app audio from a WAV file (looped) instead of the tone"},
         {"--mic-audio", "FILE.wav", "microphone audio from a WAV file (looped) instead of the tone"},
         {"--tone", "HZ", "app audio tone, 44100 Hz 16-bit big-endian stereo (default 1000)"},
         {"--mic-tone", "HZ", "microphone tone, 48000 Hz 16-bit little-endian mono (default 440)"},
         {"--app-group", "NAME", "app group shared with the host (default group.kydemo)"},
         {"--debug", "", "debug mode: dial 127.0.0.1:8982 at once, no memory guard"},
         {ky::demo::kTransportOption, "tcp|shm|auto", ky::demo::kTransportHelp},
         {"--target", "WxH",
          "target frame size (default 720x1280, laid along the screen; 0x0: the screen's full size)"},
         {"--retarget", "WxH", "target frame size from --retarget-after seconds after the connection on"},
         {"--retarget-after", "S", "when --retarget takes over (default 1)"},
         {"--frame-rate", "N", "frames per second the library lets through, 5..30 (default 30)"},
         {"--sample-rate", "HZ", "audio rate sent to the host (default 44100)"},
         {"--no-audio", "", "send no audio"},
         {"--no-mic", "", "do not mix in the microphone"},
         {"--seconds", "S", "length of the broadcast (default 10)"},
         {"--memory-allowance", "MB",
          "taken off the resident size the memory guard reads (sanitizer builds)"},
         {"--stats", "FILE", "write the broadcast's statistics as JSON at the end"},
         {"--progress", "", "print a JSON progress line on stdout four times a second"}});
    if (std::optional<int> exitCode = cl.parseOrExitCode(argc, argv)) return *exitCode;
    const FrameSize patternSize = cl.size("--pattern", {1170, 2532});
    const FrameSize target = cl.size("--target", kDefaultTarget, /*allowZero=*/true);
    const FrameSize retarget = cl.size("--retarget", {0, 0}, /*allowZero=*/true);
    bool retargetPending = cl.has("--retarget");
    const double retargetAfter = cl.number("--retarget-after", 1, 0, 86400);
    const double frameRate = cl.number("--frame-rate", 30, 0, 1000);
    const double sampleRate = cl.number("--sample-rate", 44100, 0, 384000);
    const double seconds = cl.number("--seconds", 10, 0.1, 86400);
    const double toneHz = cl.number("--tone", 1000, 1, 20000);
    const double micToneHz = cl.number("--mic-tone", 440, 1, 20000);
    const std::string appGroup = cl.text("--app-group", "group.kydemo");
    const double memoryAllowance = cl.number("--memory-allowance", 0, 0, 1 << 20);
    const std::optional<ky::demo::Transport> transport =
        ky::demo::parseTransport(cl.text(ky::demo::kTransportOption, "auto"));
    if (!transport) {
        std::fprintf(stderr, "ky-broadcast: --transport takes tcp, shm or auto\n");
        return 2;
    }
    if (!cl.ok()) {
        std::fprintf(stderr, "ky-broadcast: %s\n", cl.error().c_str());
        return 2;
    }

    // Frames are a few megabytes each: give every one its own mapping, so memory comes back to the
    // system as soon as a frame has been written. After a backlog on the socket the resident size (which
    // the memory guard watches) then falls again, instead of staying at the high-water mark in the heap.
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    StopSignal::install();

    if (cl.has("--video") + cl.has("--x11") + cl.has("--portal") + cl.has("--pipewire") > 1) {
        std::fprintf(stderr, "ky-broadcast: --video, --x11, --portal and --pipewire are screens; give one\n");
        return 2;
    }
    auto video =
        cl.has("--video")    ? std::make_unique<VideoSource>(cl.text("--video", ""))
        : cl.has("--x11")    ? std::make_unique<VideoSource>(VideoSource::X11Display{cl.text("--x11", "")})
        : cl.has("--portal") ? std::make_unique<VideoSource>(
                                   VideoSource::ScreenCast{RestoreTokenFile(RestoreTokenFile::defaultPath())})
        : cl.has("--pipewire")
            ? std::make_unique<VideoSource>(VideoSource::PipeWireNode{cl.text("--pipewire", "")})
            : std::make_unique<VideoSource>(patternSize);
    auto app = cl.has("--app-audio")
                   ? std::make_unique<AudioSource>(cl.text("--app-audio", ""))
                   : std::make_unique<AudioSource>(toneHz, 0.5, AudioSource::ToneFormat{44100, 2, true});
    auto mic = cl.has("--mic-audio")
                   ? std::make_unique<AudioSource>(cl.text("--mic-audio", ""))
                   : std::make_unique<AudioSource>(micToneHz, 0.25, AudioSource::ToneFormat{48000, 1, false});
    for (const std::string* error : {&video->error(), &app->error(), &mic->error()}) {
        if (!error->empty()) {
            std::fprintf(stderr, "ky-broadcast: %s\n", error->c_str());
            return 2;
        }
    }
    video->setOrientation(static_cast<int>(cl.number("--orientation", VideoSource::kOrientationUp, 1, 8)));
    const double sourceFps = cl.has("--source-fps")
                                 ? cl.number("--source-fps", kPatternFramesPerSecond, 1, 240)
                                 : video->framesPerSecond(kPatternFramesPerSecond);
    if (!cl.ok()) {
        std::fprintf(stderr, "ky-broadcast: %s\n", cl.error().c_str());
        return 2;
    }

    installMemoryAllowance(static_cast<std::int64_t>(memoryAllowance * 1024 * 1024));

    auto options = std::make_shared<KYScreenShareBroadcasterOptions>();
    options->appGroup = appGroup;
    options->setEnableDebug(cl.has("--debug"));
    options->useSharedMemory = ky::demo::allowsSharedMemory(*transport);
    options->setTargetFrameSize(
        ky::Size{static_cast<double>(target.width), static_cast<double>(target.height)});
    options->setFrameRate(static_cast<std::uint64_t>(frameRate));
    options->needAudioSampleBuffer = !cl.has("--no-audio");
    options->needMicAudioSampleBuffer = !cl.has("--no-mic");
    options->desiredSampleRate = static_cast<std::int32_t>(sampleRate);

    auto handler = KYScreenShareSampleHandler::sharedInstance();
    // The host asked to stop: the library has finished the broadcaster; as the embedding extension, end
    // the recording by stopping the sources.
    std::atomic<bool> hostAskedToStop{false};
    std::mutex finishMutex;
    std::string finishReason;
    handler->setFinishBroadcastHandler([&](const ky::Error& error) {
        std::lock_guard lock(finishMutex);
        finishReason = error.description();
        hostAskedToStop.store(true);
    });
    auto clockNow = [] { return ky::Platform::current().clock().now(); };
    const double startedAt = clockNow();
    LinkTimes link{startedAt, std::nullopt};
    handler->broadcastStartedWithSetupInfo(options);
    auto broadcaster = std::dynamic_pointer_cast<KYScreenShareBroadcaster>(handler->broadcaster());
    if (const auto reason = broadcaster ? broadcaster->userDefaults()->unsharedReason() : std::nullopt) {
        std::fprintf(stderr, "ky-broadcast: screen sharing is unavailable: %s\n", reason->c_str());
        handler->broadcastFinished();
        endWithLibraryRunning(1);
    }

    // Three streams on three threads, as the recording service delivers them.
    std::atomic<bool> running{true};
    std::atomic<bool> screenEnded{false};
    const auto deliverFrame = [&] {
        handler->processSampleBuffer(video->sample(), ky::RPSampleBufferTypeVideo);
    };
    // A PipeWire source sends each frame as it comes, and looks at `running` again every 100 ms.
    std::thread videoThread = video->pipeWire() ? std::thread([&] {
        while (running.load()) {
            if (video->awaitFrame(0.1)) {
                deliverFrame();
            } else if (!video->ok()) {
                screenEnded.store(true);
                return;
            }
        }
    })
                                                : startStream(1.0 / sourceFps, running, [&](std::uint64_t n) {
                                                      if (!video->advance(n)) {
                                                          screenEnded.store(true);
                                                          return false;
                                                      }
                                                      deliverFrame();
                                                      return true;
                                                  });
    std::thread appThread = startStream(app->bufferSeconds(), running, [&](std::uint64_t) {
        if (!app->advance()) return false;
        handler->processSampleBuffer(app->sample(), ky::RPSampleBufferTypeAudioApp);
        return true;
    });
    std::thread micThread = startStream(mic->bufferSeconds(), running, [&](std::uint64_t) {
        if (!mic->advance()) return false;
        handler->processSampleBuffer(mic->sample(), ky::RPSampleBufferTypeAudioMic);
        return true;
    });

    // The statistics are read here, on the main thread, every 10 ms (the link's times) and printed
    // every 250 ms; reading them never holds up the sample threads.
    const double endAt = startedAt + seconds;
    Pacer tick(0.010);
    for (std::uint64_t n = 0;
         !StopSignal::requested() && !hostAskedToStop.load() && !screenEnded.load() && clockNow() < endAt;
         ++n) {
        tick.wait();
        // The time before the reading: a link seen unconnected was unconnected then.
        const double now = clockNow();
        const KYScreenShareBroadcasterStatistics s = handler->statistics();
        link.note(s, now);
        // The target is read again on every sample: frames of the new size follow at once.
        if (retargetPending && link.connected && now >= *link.connected + retargetAfter) {
            options->setTargetFrameSize(
                ky::Size{static_cast<double>(retarget.width), static_cast<double>(retarget.height)});
            retargetPending = false;
        }
        if (cl.has("--progress") && n % 25 == 0) {
            nlohmann::json line = toJson(s);
            line["event"] = "progress";
            std::printf("%s\n", line.dump().c_str());
            std::fflush(stdout);
        }
    }
    running.store(false);
    for (std::thread* t : {&videoThread, &appThread, &micThread}) t->join();
    const double sourcesStoppedAt = clockNow();
    link.note(handler->statistics(), sourcesStoppedAt);
    if (screenEnded.load())
        std::fprintf(stderr, "ky-broadcast: %s; the broadcast ends\n", video->error().c_str());

    // As an extension's end does, the finish drops the connection at once: writes still queued on it are
    // not made, and the statistics count them as write failures.
    handler->broadcastFinished();
    handler->setFinishBroadcastHandler(nullptr);
    const double finishedAt = clockNow();

    const KYScreenShareBroadcasterStatistics finalStatistics = handler->statistics();
    nlohmann::json stats = toJson(finalStatistics);
    stats.update({
        {"appGroup", appGroup},
        {"transport", ky::demo::transportUsed(finalStatistics.sharedMemoryFramesWritten,
                                              finalStatistics.videoMessagesWritten)},
        {"seconds", finishedAt - startedAt},
        {"video", cl.has("--video")   ? cl.text("--video", "")
                  : cl.has("--x11")   ? "x11 " + video->displayName()
                  : video->pipeWire() ? "pipewire " + video->pipeWire()->name()
                                      : "pattern " + std::to_string(patternSize.width) + "x" +
                                            std::to_string(patternSize.height)},
        {"sourceFps", sourceFps},
        {"frameSize", {{"width", video->size().width}, {"height", video->size().height}}},
        {"peakResidentBytes", peakResidentBytes()},
        {"stoppedByHost", hostAskedToStop.load()},
        {"finishReason",
         [&] {
             std::lock_guard lock(finishMutex);
             return finishReason;
         }()},
        {"stoppedBySignal", StopSignal::signalNumber()},
        {"pipeWire", video->pipeWire() ? pipeWireStats(*video->pipeWire()) : nlohmann::json()},
        {"screenEnded", screenEnded.load() ? nlohmann::json(video->error()) : nlohmann::json()},
        // On the media clock, which both processes share: the handshake's steps and the stream's end.
        {"times",
         {{"started", startedAt},
          {"lastSeenUnconnected", link.lastSeenUnconnected},
          {"connected", orNull(link.connected)},
          {"sourcesStopped", sourcesStoppedAt},
          {"finished", finishedAt}}},
    });
    if (std::string error; cl.has("--stats") && !writeJsonFile(cl.text("--stats", ""), stats, &error)) {
        std::fprintf(stderr, "ky-broadcast: cannot write %s: %s\n", cl.text("--stats", "").c_str(),
                     error.c_str());
        endWithLibraryRunning(1);
    }
    endWithLibraryRunning(screenEnded.load() ? 1 : 0);
}
