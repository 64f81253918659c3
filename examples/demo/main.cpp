// ky-demo: the whole system in one command. Starts ky-host, then ky-broadcast, with a fresh app group and
// the same options, shows a live progress line, waits for both, merges their stats and prints a summary.
// A file ky-host cannot write is told on stderr as soon as ky-host reports it. Exits non-zero when no
// frame arrived, a frame went missing, or either process failed.

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/DemoDefaults.h"
#include "common/JsonFile.h"
#include "common/Pacer.h"
#include "common/StopSignal.h"
#include "common/Transport.h"
#include "common/Y4mReader.h"
#include "tools/ChildProcess.h"
#include "tools/CommandLine.h"

namespace {

using namespace ky::demo;
using namespace ky::tools;
namespace fs = std::filesystem;

const std::vector<std::string> kBroadcastOptions = {"--video",
                                                    "--x11",
                                                    "--portal",
                                                    "--pipewire",
                                                    "--pattern",
                                                    "--source-fps",
                                                    "--app-audio",
                                                    "--mic-audio",
                                                    "--tone",
                                                    "--mic-tone",
                                                    "--debug",
                                                    "--frame-rate",
                                                    "--sample-rate",
                                                    "--no-audio",
                                                    "--no-mic",
                                                    "--memory-allowance",
                                                    ky::demo::kTransportOption};
const std::vector<std::string> kHostOptions = {"--debug",  "--stop-after",   "--view",
                                               "--webrtc", "--webrtc-codec", ky::demo::kTransportOption};

constexpr double kStartTimeout = 10;  // seconds for the host to come up
// Seconds past --seconds before the children are stopped: the broadcaster's last writes and the host's
// reading of them may take that long on a loaded machine.
constexpr double kEndGrace = 20;
// Seconds the host gets after the broadcaster ended: it reads what is still on the way (10 s at the most)
// and ends on the finished notification.
constexpr double kHostEndGrace = 12;

// The frames a second the host receives, for its Y4M header to play at: the source's rate, at most what
// the broadcaster's limiter lets through.
double deliveredFramesPerSecond(CommandLine& cl) {
    double source = kPatternFramesPerSecond;
    if (cl.has("--source-fps"))
        source = cl.number("--source-fps", kPatternFramesPerSecond, 1, 240);
    else if (cl.has("--x11"))
        source = kDisplayFramesPerSecond;
    else if (cl.has("--video"))
        source = Y4mReader(cl.text("--video", "")).framesPerSecond(kPatternFramesPerSecond);
    return std::min(source, std::clamp(cl.number("--frame-rate", 30, 0, 1000), 5.0, 30.0));
}

double now() {
    return static_cast<double>(Pacer::nowNanoseconds()) / 1e9;
}

// Notifications are per user, not per app group: a stop request or a finished broadcast of one pair
// would reach every other host and broadcaster of the user. Each run's two programs therefore get a
// runtime folder of their own (the base of the notification endpoints and the settings), made private
// like the default one, and removed at the end. The desktop's session bus and PipeWire daemon, which the
// user's runtime folder holds, stay where they are for the broadcaster's portal and PipeWire sources.
class PrivateRuntimeFolder {
public:
    PrivateRuntimeFolder() {
        if (const char* user = std::getenv("XDG_RUNTIME_DIR")) {
            ::setenv("PIPEWIRE_RUNTIME_DIR", user, 0);
            if (const std::string bus = std::string(user) + "/bus"; fs::exists(bus))
                ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + bus).c_str(), 0);
        }
        char path[] = "/tmp/ky-demo-XXXXXX";  // short: the notification endpoints are Unix socket paths
        if (::mkdtemp(path)) {
            path_ = path;
            ::setenv("XDG_RUNTIME_DIR", path, 1);
        }
    }
    ~PrivateRuntimeFolder() {
        std::error_code ec;
        if (!path_.empty()) fs::remove_all(path_, ec);
    }
    PrivateRuntimeFolder(const PrivateRuntimeFolder&) = delete;
    PrivateRuntimeFolder& operator=(const PrivateRuntimeFolder&) = delete;
    bool ok() const { return !path_.empty(); }

private:
    std::string path_;
};

std::uint64_t count(const nlohmann::json& j, const char* key) {
    return j.value(key, std::uint64_t{0});
}

// The live line: the host's view of what arrives, the broadcaster's drops.
class ProgressLine {
public:
    explicit ProgressLine(bool enabled) : enabled_(enabled) {}

    void update(const nlohmann::json& host, const nlohmann::json& broadcaster) {
        if (!enabled_) return;
        const double t = now();
        if (t - lastRender_ < 0.2) return;
        const std::uint64_t frames = count(host, "videoFramesReceived"), bytes = count(host, "bytesReceived");
        if (t - windowStart_ >= 1.0) {
            fps_ = static_cast<double>(frames - windowFrames_) / (t - windowStart_);
            mbps_ = static_cast<double>(bytes - windowBytes_) / (t - windowStart_) / 1e6;
            windowStart_ = t;
            windowFrames_ = frames;
            windowBytes_ = bytes;
        }
        // Short enough for an 80-column terminal, or the carriage return could not take it back: once
        // ky-host cannot write its files, that takes the place of the drops.
        char drops[64];
        if (const std::size_t writeErrors = host.value("writeErrors", nlohmann::json::array()).size())
            std::snprintf(drops, sizeof drops, "WRITE ERRORS %zu", writeErrors);
        else
            std::snprintf(drops, sizeof drops, "drops %llu rate %llu memory",
                          static_cast<unsigned long long>(count(broadcaster, "framesDroppedByFrameRate")),
                          static_cast<unsigned long long>(count(broadcaster, "framesDroppedByMemoryGuard")));
        std::printf("\r\033[Kframes %llu  %.1f fps  %.1f MB/s  audio %.1f s  %s  missing %llu",
                    static_cast<unsigned long long>(frames), fps_, mbps_, host.value("audioSeconds", 0.0),
                    drops, static_cast<unsigned long long>(count(host, "framesMissing")));
        std::fflush(stdout);
        lastRender_ = t;
        shown_ = true;
    }
    void clear() {
        if (shown_) std::printf("\r\033[K");
        std::fflush(stdout);
    }

private:
    bool enabled_;
    bool shown_ = false;
    double lastRender_ = 0;
    double windowStart_ = now();
    std::uint64_t windowFrames_ = 0, windowBytes_ = 0;
    double fps_ = 0, mbps_ = 0;
};

// ky-host's write errors as its progress lines and its stats list them, each told once on stderr as it
// shows up: ky-host's own stderr goes to its log, which may be on the very disk that filled.
class HostWriteErrors {
public:
    explicit HostWriteErrors(fs::path out) : out_(std::move(out)) {}

    /// Tells those in `host` ("writeErrors") not told before, clearing the live line first.
    void tell(const nlohmann::json& host, ProgressLine& line) {
        const nlohmann::json list = host.value("writeErrors", nlohmann::json::array());
        for (; told_ < list.size(); ++told_) {
            const nlohmann::json& entry = list[told_];
            if (!entry.is_object()) continue;
            line.clear();
            std::fprintf(stderr, "ky-demo: ky-host cannot write %s: %s\n",
                         (out_ / entry.value("file", "")).c_str(), entry.value("error", "").c_str());
        }
    }
    bool any() const { return told_ > 0; }

private:
    fs::path out_;
    std::size_t told_ = 0;
};

// The latest progress line of a child, kept as JSON, and its ready line when asked for.
void absorb(ChildProcess& child, int timeoutMs, nlohmann::json& latest,
            std::optional<nlohmann::json>* ready) {
    for (const auto& line : child.readLines(timeoutMs)) {
        nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
        if (!j.is_object()) continue;
        if (j.value("event", "") == "ready" && ready) *ready = j;
        if (j.value("event", "") == "progress") latest = j;
    }
}

std::string events(const nlohmann::json& hostStats) {
    std::string text;
    for (const auto& e : hostStats.value("events", nlohmann::json::array()))
        text += (text.empty() ? "" : ", ") + (e.is_string() ? e.get<std::string>() : e.dump());
    return text.empty() ? "none" : text;
}

// How long the broadcaster took to find the host.
std::string connection(const nlohmann::json& broadcastStats) {
    const nlohmann::json times = broadcastStats.value("times", nlohmann::json::object());
    const nlohmann::json started = times.value("started", nlohmann::json()),
                         connected = times.value("connected", nlohmann::json());
    if (!connected.is_number() || !started.is_number()) return "never connected";
    char text[48];
    std::snprintf(text, sizeof text, "connected after %.2f s",
                  connected.get<double>() - started.get<double>());
    return text;
}

std::string megabytes(std::uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / (1024.0 * 1024.0));
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    CommandLine cl(
        "ky-demo",
        "Runs ky-host and ky-broadcast together for a few seconds and checks what arrived. The two get a\n"
        "fresh app group and a private runtime folder (XDG_RUNTIME_DIR), so runs never see each other.\n"
        "Options other than --out, --seconds and --app-group go to the program they belong to.",
        {{"--out", "DIR", "output folder (default out/demo)"},
         {"--seconds", "S", "length of the broadcast (default 5)"},
         {"--app-group", "NAME", "app group (default: a fresh group.kydemo.<pid>)"},
         {"--stop-after", "S", "the host asks the broadcaster to stop after S seconds of streaming"},
         {"--view", "", "the host shows the stream live in a window (closing it ends the run)"},
         {"--webrtc", "[PORT]",
          "the host serves the stream to browsers on http://127.0.0.1:PORT/ (default 8088), the URL printed"},
         {"--webrtc-codec", "CODEC", "the video codec the host sends to browsers: vp8 (default) or h264"},
         {"--video", "FILE.y4m", "screen from a 4:2:0 Y4M file instead of the pattern"},
         {"--x11", "[DISPLAY]", "screen from an X display (default $DISPLAY) instead of the pattern"},
         {"--portal", "", "the desktop's screen through the ScreenCast portal and PipeWire (Wayland)"},
         {"--pipewire", "NODE", "screen from a PipeWire video node (its name, serial or id)"},
         {"--pattern", "WxH", "size of the moving pattern (default 1170x2532)"},
         {"--source-fps", "N", "screen frames per second offered (default 60, 30 for a display)"},
         {"--app-audio", "FILE.wav", "app audio from a WAV file"},
         {"--mic-audio", "FILE.wav", "microphone audio from a WAV file"},
         {"--tone", "HZ", "app audio tone (default 1000)"},
         {"--mic-tone", "HZ", "microphone tone (default 440)"},
         {"--debug", "", "debug mode on both sides (fixed port 8982)"},
         {ky::demo::kTransportOption, "tcp|shm|auto", ky::demo::kTransportHelp},
         {"--target", "WxH",
          "target frame size (default 720x1280, laid along the screen; 0x0: the screen's full size)"},
         {"--frame-rate", "N", "frames per second let through, 5..30 (default 30)"},
         {"--sample-rate", "HZ", "audio rate sent to the host (default 44100)"},
         {"--no-audio", "", "send no audio"},
         {"--no-mic", "", "do not mix in the microphone"},
         {"--memory-allowance", "MB",
          "taken off the resident size the memory guard reads (sanitizer builds)"}});
    if (std::optional<int> exitCode = cl.parseOrExitCode(argc, argv)) return *exitCode;
    const double seconds = cl.number("--seconds", 5, 0.1, 86400);
    const std::string appGroup = cl.text("--app-group", "group.kydemo." + std::to_string(::getpid()));
    const fs::path out = cl.text("--out", "out/demo");
    const FrameSize target = cl.size("--target", kDefaultTarget, /*allowZero=*/true);
    const double framesPerSecond = deliveredFramesPerSecond(cl);
    if (!cl.ok()) {
        std::fprintf(stderr, "ky-demo: %s\n", cl.error().c_str());
        return 2;
    }
    const std::optional<ky::demo::Transport> transport =
        ky::demo::parseTransport(cl.text(ky::demo::kTransportOption, "auto"));
    if (!transport) {
        std::fprintf(stderr, "ky-demo: --transport takes tcp, shm or auto\n");
        return 2;
    }
    std::error_code ec;
    fs::create_directories(out, ec);
    // Outputs of an earlier run would mix with this one's.
    for (const auto& entry : fs::directory_iterator(out, ec)) {
        const std::string name = entry.path().filename().string();
        const std::string extension = entry.path().extension().string();
        if ((name.rfind("video", 0) == 0 && extension == ".y4m") ||
            (name.rfind("audio", 0) == 0 && extension == ".wav"))
            fs::remove(entry.path(), ec);
    }
    for (const char* name : {"last-frame.png", "stats.json", "broadcast-stats.json", "demo-stats.json"})
        fs::remove(out / name, ec);
    const fs::path bin = fs::read_symlink("/proc/self/exe", ec).parent_path();
    const PrivateRuntimeFolder runtime;
    if (!runtime.ok()) {
        std::fprintf(stderr, "ky-demo: cannot make a runtime folder in /tmp\n");
        return 1;
    }
    StopSignal::install();

    std::vector<std::string> hostArgs = {(bin / "ky-host").string(),
                                         "--out",
                                         out.string(),
                                         "--app-group",
                                         appGroup,
                                         "--progress",
                                         "--seconds",
                                         std::to_string(seconds + kEndGrace)};
    for (auto& a : cl.forward(kHostOptions)) hostArgs.push_back(a);
    hostArgs.insert(hostArgs.end(), {"--frame-rate", std::to_string(std::lround(framesPerSecond))});
    std::vector<std::string> broadcastArgs = {(bin / "ky-broadcast").string(),
                                              "--app-group",
                                              appGroup,
                                              "--seconds",
                                              std::to_string(seconds),
                                              "--stats",
                                              (out / "broadcast-stats.json").string(),
                                              "--progress"};
    for (auto& a : cl.forward(kBroadcastOptions)) broadcastArgs.push_back(a);
    broadcastArgs.insert(broadcastArgs.end(),
                         {"--target", std::to_string(target.width) + "x" + std::to_string(target.height)});

    ChildProcess host, broadcaster;
    nlohmann::json hostProgress = nlohmann::json::object(), broadcastProgress = nlohmann::json::object();
    if (!host.start(hostArgs, (out / "host.log").string())) {
        std::fprintf(stderr, "ky-demo: %s\n", host.error().c_str());
        return 1;
    }
    // The broadcaster's started notification must find the host observing.
    std::optional<nlohmann::json> ready;
    for (const double until = now() + kStartTimeout; !ready && host.running() && now() < until;)
        absorb(host, 50, hostProgress, &ready);
    if (!ready) {
        std::fprintf(stderr, "ky-demo: ky-host did not come up (see %s)\n", (out / "host.log").c_str());
        host.signal(SIGTERM);
        host.wait(3);
        return 1;
    }
    if (ready->contains("webrtcUrl"))
        std::printf("ky-demo: watch the broadcast at %s\n", (*ready)["webrtcUrl"].get<std::string>().c_str());
    if (!broadcaster.start(broadcastArgs, (out / "broadcast.log").string())) {
        std::fprintf(stderr, "ky-demo: %s\n", broadcaster.error().c_str());
        host.signal(SIGTERM);
        host.wait(3);
        return 1;
    }
    std::printf("ky-demo: app group %s, %.1f s; logs in %s\n", appGroup.c_str(), seconds, out.c_str());
    std::fflush(stdout);

    ProgressLine line(::isatty(STDOUT_FILENO) == 1);
    HostWriteErrors hostWriteErrors(out);
    bool broadcasterStopped = false, hostStopped = false, timedOut = false;
    double broadcasterEnded = 0;
    const double deadline = now() + seconds + kEndGrace;
    while (host.running() || broadcaster.running()) {
        absorb(host, 10, hostProgress, nullptr);
        absorb(broadcaster, 10, broadcastProgress, nullptr);
        hostWriteErrors.tell(hostProgress, line);
        line.update(hostProgress, broadcastProgress);
        // A stop goes to the broadcaster, which finishes the broadcast; the host then ends on the finished
        // notification as in a normal run, and is told to stop only if that never comes.
        if (StopSignal::requested() && !broadcasterStopped) {
            broadcaster.signal(SIGTERM);
            broadcasterStopped = true;
        }
        // The host ended first (its view was closed, or it failed): the broadcast has nobody to go to.
        if (!host.running() && broadcaster.running() && !broadcasterStopped) {
            broadcaster.signal(SIGTERM);
            broadcasterStopped = true;
        }
        if (!broadcaster.running() && broadcasterEnded == 0) broadcasterEnded = now();
        if (broadcasterEnded > 0 && now() - broadcasterEnded > kHostEndGrace && !hostStopped) {
            host.signal(SIGTERM);
            hostStopped = true;
        }
        if (now() > deadline && !timedOut) {
            host.signal(SIGTERM);
            broadcaster.signal(SIGTERM);
            timedOut = true;
            host.wait(3);
            broadcaster.wait(3);
            break;
        }
    }
    line.clear();
    host.wait(1);
    broadcaster.wait(1);

    const nlohmann::json hostStats =
        readJsonFile((out / "stats.json").string()).value_or(nlohmann::json::object());
    const nlohmann::json broadcastStats =
        readJsonFile((out / "broadcast-stats.json").string()).value_or(nlohmann::json::object());
    hostWriteErrors.tell(hostStats, line);
    // What carried the frames, as the broadcaster counted its messages.
    const std::string carried = ky::demo::transportUsed(count(broadcastStats, "sharedMemoryFramesWritten"),
                                                        count(broadcastStats, "videoMessagesWritten"));
    const nlohmann::json merged = {
        {"appGroup", appGroup},
        {"transport", carried},
        {"broadcaster", broadcastStats},
        {"host", hostStats},
        {"exitCodes", {{"broadcaster", broadcaster.exitCode()}, {"host", host.exitCode()}}}};
    std::vector<std::string> failures;
    if (std::string error; !writeJsonFile((out / "demo-stats.json").string(), merged, &error))
        failures.push_back("cannot write " + (out / "demo-stats.json").string() + ": " + error);

    const auto b = [&](const char* key) {
        return static_cast<unsigned long long>(count(broadcastStats, key));
    };
    const auto h = [&](const char* key) { return static_cast<unsigned long long>(count(hostStats, key)); };
    std::printf(
        "transport: %s (%s asked; %llu frames over shared memory, %llu dropped for want of a slot, "
        "%llu fallbacks to TCP)\n",
        carried.c_str(), cl.text(ky::demo::kTransportOption, "auto").c_str(), b("sharedMemoryFramesWritten"),
        b("sharedMemoryFramesDroppedNoSlot"), b("sharedMemoryFallbacks"));
    std::printf(
        "broadcaster: %s; %llu frames offered, %llu dropped by the frame rate, %llu by the memory guard, "
        "%llu converted; %llu messages, %s written; %llu audio blocks; peak resident %s\n",
        connection(broadcastStats).c_str(), b("framesOffered"), b("framesDroppedByFrameRate"),
        b("framesDroppedByMemoryGuard"), b("framesConverted"),
        b("videoMessagesWritten") + b("audioMessagesWritten"), megabytes(b("bytesWritten")).c_str(),
        b("audioMessagesWritten"), megabytes(b("peakResidentBytes")).c_str());
    const nlohmann::json latency = hostStats.value("latencyMs", nlohmann::json::object());
    const nlohmann::json lastFrame = hostStats.value("lastFrame", nlohmann::json::object());
    // Order and loss are read from the pattern's index: frames of another source carry none.
    char checked[96];
    if (hostStats.value("firstIndex", nlohmann::json()).is_null())
        std::snprintf(checked, sizeof checked, "order and loss not checked (no frame carried an index)");
    else
        std::snprintf(checked, sizeof checked, "%llu missing, %llu out of order", h("framesMissing"),
                      h("framesOutOfOrder"));
    std::printf(
        "host: %llu frames received (%dx%d), %s; latency p50 %.1f ms, "
        "p95 %.1f ms, p99 %.1f ms; %.2f s of audio at %d Hz, %llu short pulls; events %s\n",
        h("videoFramesReceived"), lastFrame.is_object() ? lastFrame.value("width", 0) : 0,
        lastFrame.is_object() ? lastFrame.value("height", 0) : 0, checked, latency.value("p50", 0.0),
        latency.value("p95", 0.0), latency.value("p99", 0.0), hostStats.value("audioSecondsWritten", 0.0),
        hostStats.value("audioSampleRate", 0), h("audioPullsShort"), events(hostStats).c_str());
    // Every file the run left, in the order a reader wants them.
    std::vector<std::string> outputs;
    for (const char* list : {"videoFiles", "audioFiles"})
        for (const auto& file : hostStats.value(list, nlohmann::json::array()))
            outputs.push_back(file.get<std::string>());
    for (const char* name : {"last-frame.png", "stats.json", "broadcast-stats.json", "demo-stats.json",
                             "host.log", "broadcast.log"})
        outputs.emplace_back(name);
    std::printf("outputs:");
    for (const std::string& name : outputs)
        if (fs::exists(out / name)) std::printf(" %s", (out / name).c_str());
    std::printf("\n");

    if (host.exitCode() != 0)
        failures.push_back("ky-host exited with " + std::to_string(host.exitCode()) + " (see " +
                           (out / "host.log").string() + ")");
    if (broadcaster.exitCode() != 0)
        failures.push_back("ky-broadcast exited with " + std::to_string(broadcaster.exitCode()) + " (see " +
                           (out / "broadcast.log").string() + ")");
    if (hostWriteErrors.any()) failures.push_back("ky-host's files end at a write error (see above)");
    if (timedOut) failures.push_back("the programs did not end in time");
    if (h("videoFramesReceived") == 0) failures.push_back("no frame arrived");
    if (*transport == ky::demo::Transport::SharedMemory && carried != "shm")
        failures.push_back("--transport shm, but the frames went over " + carried);
    if (h("framesMissing") > 0)
        failures.push_back(std::to_string(h("framesMissing")) + " frames went missing");
    for (const auto& failure : failures) std::fprintf(stderr, "ky-demo: FAILED: %s\n", failure.c_str());
    return failures.empty() ? 0 : 1;
}
