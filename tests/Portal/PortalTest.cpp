// ky-broadcast's PipeWire sources in a headless Wayland desktop of the test's own (DesktopSession):
// --portal streams the screen to ky-host as the screen is (each frame's luma against a grim screenshot
// of the same moment), a closed session (the compositor or the portal backend going) ends the broadcast
// with exit code 1, a
// second run with the kept restore token starts without asking the user, ky-demo passes --portal on to
// the broadcaster, and --pipewire reads a node
// GStreamer's pipewiresink publishes. The first case prints the figures: the time from --portal to the
// first frame at the host, the frames a second on a changing screen, the source's CPU per frame.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <optional>
#include <vector>

#include "DesktopSession.h"
#include "Examples/DemoPrograms.h"
#include "common/JsonFile.h"
#include "common/Y4mReader.h"

namespace {

using namespace ky::demo::test;
using ky::demo::Pacer;
using ky::demo::Y4mReader;
using ky::tools::ChildProcess;

// Runs ky-host, ky-broadcast and ky-demo as child processes inside a DesktopSession and judges
// them by their exit codes, progress lines, JSON statistics and recorded video. The fixture brings
// up a desktop for each case and copies the programs into its folder. Where a case starts ky-host
// itself, it waits for the host's ready line before it starts the broadcaster. A still screen
// brings no new frames, so the portal cases keep repainting the background while readProgress
// carries the host's count into framesAtHost_. Pictures are compared as luma planes against a PSNR
// threshold, not for equality.
const auto* const kRuntime = ::testing::AddGlobalTestEnvironment(new PrivateRuntime);

constexpr double kWaitSeconds = 20;  // for any one step; each takes well under a second
// In decibels: 30 allows a mean squared error of 255 * 255 / 1000, about 65, or roughly 8 levels a
// pixel.
constexpr double kMinLumaPsnr = 30;

// The luma plane of a Y4M file's last frame.
struct Luma {
    int width = 0, height = 0;
    std::vector<std::uint8_t> bytes;
};

// Gives nullopt both when the file cannot be read as Y4M and when it holds no frame.
std::optional<Luma> lastLuma(const fs::path& y4m) {
    Y4mReader reader(y4m.string());
    if (!reader.ok()) return std::nullopt;
    Luma luma{reader.width(), reader.height(), std::vector<std::uint8_t>(reader.lumaSize())};
    // readFrame fills the chroma too, so it needs room for both planes, though nothing here uses
    // them.
    std::vector<std::uint8_t> frame(reader.lumaSize()), chroma(2 * reader.chromaPlaneSize());
    bool any = false;
    while (reader.readFrame(frame, chroma)) {
        // The two equally large buffers trade places, so the next read writes into the older one.
        // A read that fails at the end of the file therefore cannot spoil the last whole frame.
        luma.bytes.swap(frame);
        any = true;
    }
    return any ? std::optional(luma) : std::nullopt;
}

// An image file's luma as ffmpeg converts it (BT.601, limited range, as the broadcaster does).
std::optional<Luma> imageLuma(const fs::path& image, const fs::path& folder) {
    // Named after the image, so screenshot.png becomes screenshot.y4m in the folder; -y lets
    // ffmpeg replace an earlier one.
    const fs::path y4m = folder / (image.stem().string() + ".y4m");
    const Finished ffmpeg = runToEnd({findProgram("ffmpeg"), "-loglevel", "error", "-y", "-i", image.string(),
                                      "-pix_fmt", "yuv420p", "-f", "yuv4mpegpipe", y4m.string()},
                                     folder / "ffmpeg.log", kWaitSeconds);
    if (ffmpeg.exitCode != 0) return std::nullopt;
    return lastLuma(y4m);
}

// Walks as many bytes as `a` has, so `b` must be at least as large; expectSamePicture compares the
// sizes first.
double psnr(const Luma& a, const Luma& b) {
    double squares = 0;
    for (std::size_t i = 0; i < a.bytes.size(); ++i) {
        const double d = static_cast<double>(a.bytes[i]) - static_cast<double>(b.bytes[i]);
        squares += d * d;
    }
    const double mse = squares / static_cast<double>(a.bytes.size());
    // Equal planes would divide by zero, so they get 99. A plane off by 8 everywhere has an error
    // of 64 and scores about 30.1, which passes; off by 9 it scores about 29.1, which does not.
    return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

// The order matters: both pictures must exist before they are dereferenced, and their sizes must
// agree before psnr walks them. A failed ASSERT leaves this function alone, and the calling test
// goes on.
void expectSamePicture(const std::optional<Luma>& received, const std::optional<Luma>& expected) {
    ASSERT_TRUE(received) << "no frame received";
    ASSERT_TRUE(expected) << "no picture to compare with";
    ASSERT_EQ(received->width, expected->width);
    ASSERT_EQ(received->height, expected->height);
    EXPECT_GE(psnr(*received, *expected), kMinLumaPsnr);
}

class PortalTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Made here and not in the constructor, because a failed ASSERT in SetUp keeps the test
        // body from running without a desktop.
        desktop_.emplace(folder_.path());
        ASSERT_FALSE(desktop_->unavailable()) << *desktop_->unavailable();
        // Copies the desktop's user can run whatever folder the build is in.
        for (const char* program : {"ky-host", "ky-broadcast", "ky-demo"})
            fs::copy_file(demoProgram(program), bin(program), fs::copy_options::overwrite_existing);
    }

    fs::path path(const std::string& name) const { return folder_.path() / name; }
    std::string bin(const std::string& program) const { return path(program).string(); }

    void startHost(ChildProcess& host) {
        ASSERT_TRUE(
            host.start(desktop_->launched({bin("ky-host"), "--progress", "--out", path("out").string(),
                                           "--seconds", "60", "--app-group", "group.kyportal"}),
                       path("host.log").string()))
            << host.error();
        // Waiting for this line keeps a broadcaster started afterwards from running ahead of the
        // host.
        ASSERT_TRUE(awaitProgress(host, [](const nlohmann::json& p) {
            return p.value("event", "") == "ready";
        })) << "ky-host did not come up";
    }

    // Returns as soon as the process is launched, without waiting for a picture; callers wait for
    // frames or for its exit. The app group is the one startHost gives the host, and `source`
    // picks the portal or a named node.
    void startBroadcast(ChildProcess& broadcast, const std::vector<std::string>& source, int seconds) {
        std::vector<std::string> argv = {bin("ky-broadcast"),
                                         "--app-group",
                                         "group.kyportal",
                                         "--target",
                                         "0x0",
                                         "--no-audio",
                                         "--seconds",
                                         std::to_string(seconds),
                                         "--stats",
                                         path("broadcast.json").string()};
        argv.insert(argv.end(), source.begin(), source.end());
        argv.insert(argv.end(), kBuildOptions.begin(), kBuildOptions.end());
        ASSERT_TRUE(broadcast.start(desktop_->launched(argv), path("broadcast.log").string()))
            << broadcast.error();
    }

    // Reads ky-host's progress lines until one passes `test`; the newest frame count is kept.
    template <typename Test>
    bool awaitProgress(ChildProcess& host, Test test, double seconds = kWaitSeconds) {
        // Reads in slices of 50 ms, so the deadline is noticed even when the host is silent, and a
        // host that closes its output ends the wait early.
        for (const double until = nowSeconds() + seconds; !host.outputClosed() && nowSeconds() < until;)
            if (readProgress(host, test, 50)) return true;
        return false;
    }

    template <typename Test>
    bool readProgress(ChildProcess& host, Test test, int timeoutMs) {
        // Stops at the first line that passes, so later lines of the same batch are not counted. A
        // predicate that never passes makes it take in the whole batch.
        for (const auto& line : host.readLines(timeoutMs)) {
            // With false as the last argument a line that is not JSON gives a discarded value
            // instead of an exception, and the check below skips it.
            const auto json = nlohmann::json::parse(line, nullptr, false);
            if (!json.is_object()) continue;
            // A line without the field leaves the count as it was.
            framesAtHost_ = json.value("videoFramesReceived", framesAtHost_);
            if (test(json)) return true;
        }
        return false;
    }

    // A new colour on the whole screen: damage, so the cast sends a frame.
    bool repaint(int n) const {
        // Seven characters of "#rrggbb" and the terminating zero.
        char colour[8];
        // n = 1 gives #25e83d. From n = 12 on the green term is negative before the mask (255 -
        // 276 = -21), which brings it back into a byte, 0xeb. Neighbouring values of n always
        // differ in colour, so each call is a real change.
        std::snprintf(colour, sizeof colour, "#%02x%02x%02x", (n * 37) & 0xFF, (255 - n * 23) & 0xFF,
                      (n * 61) & 0xFF);
        return desktop_->output({"bg", colour, "solid_color"});
    }

    // Repaints until ky-host has `frames` frames; false when they did not come in time.
    bool repaintUntilFrames(ChildProcess& host, std::uint64_t frames) {
        // `frames` is a total since the host started, not a number of new frames. The predicate
        // can ignore its line because readProgress has updated framesAtHost_ by then. A repaint
        // that sway refuses ends the loop at once with false.
        const double until = nowSeconds() + kWaitSeconds;
        for (int n = 0; nowSeconds() < until && !host.outputClosed() && repaint(n); ++n)
            if (readProgress(
                    host, [&](const nlohmann::json&) { return framesAtHost_ >= frames; }, 100))
                return true;
        return false;
    }

    nlohmann::json broadcastStats() const {
        // A missing or unreadable file becomes an empty object, so value() falls back to its
        // defaults and the expectations fail. Read it after the broadcaster has exited.
        return ky::demo::readJsonFile(path("broadcast.json").string()).value_or(nlohmann::json::object());
    }

    // Declared before desktop_ and so destroyed after it: the daemons are stopped while the folder
    // with their files and logs is still there.
    TestFolder folder_;
    std::optional<DesktopSession> desktop_;
    std::uint64_t framesAtHost_ = 0;
};

TEST_F(PortalTest, HostReceivesTheScreenAsItIs) {
    ChildProcess host, broadcast;
    startHost(host);
    // Taken before the launch, so the printed delay includes the start of the process and the
    // portal's negotiation.
    const double launchedAt = nowSeconds();
    startBroadcast(broadcast, {"--portal"}, 60);
    ASSERT_TRUE(repaintUntilFrames(host, 1)) << "no frame at the host";
    // Later than the frame itself by the repainting and polling; it serves only when the host's
    // statistics have no time of their own.
    const double firstFrameSeenAt = nowSeconds();

    // A changing screen for two seconds: as many repaints as sway makes.
    const std::uint64_t framesBefore = framesAtHost_;
    const double changingFrom = nowSeconds();
    for (int n = 0; nowSeconds() < changingFrom + 2; ++n) ASSERT_TRUE(repaint(n));
    // The predicate never passes, so this takes in the lines still waiting and brings the frame
    // count up to date. The time is measured after it, so the frames and the seconds cover the
    // same span.
    readProgress(
        host, [](const nlohmann::json&) { return false; }, 300);
    const double changingSeconds = nowSeconds() - changingFrom;
    const std::uint64_t framesChanging = framesAtHost_ - framesBefore;

    // A still picture, then its screenshot: the stream's last frames (repeated) show the same.
    const fs::path picture = path("picture.png"), screenshot = path("screenshot.png");
    // Drawn at the output's own 1280x720, so "stretch" does not scale it.
    ASSERT_EQ(runToEnd({findProgram("ffmpeg"), "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                        "testsrc=size=1280x720:rate=1", "-frames:v", "1", picture.string()},
                       path("ffmpeg.log"), kWaitSeconds)
                  .exitCode,
              0);
    // sway may run as another user than the test, which wrote the file, and must be able to read
    // it.
    fs::permissions(picture, fs::perms::others_read, fs::perm_options::add);
    ASSERT_TRUE(desktop_->output({"bg", picture.string(), "stretch"}));
    // Gives sway time to draw the picture and the stream time to carry it. Nothing changes on the
    // screen afterwards, so the screenshot and the last frames show the same thing.
    Pacer::sleepUntil(Pacer::nowNanoseconds() + 1'000'000'000);
    ASSERT_TRUE(desktop_->screenshot(screenshot));

    // The broadcaster is stopped first and the host is then waited for, so the video and both
    // statistics files are read only after their writers have exited.
    broadcast.signal(SIGINT);
    ASSERT_TRUE(broadcast.wait(kWaitSeconds));
    EXPECT_EQ(broadcast.exitCode(), 0);
    ASSERT_TRUE(host.wait(kWaitSeconds));
    expectSamePicture(lastLuma(path("out/video.y4m")), imageLuma(screenshot, folder_.path()));

    const nlohmann::json stats = broadcastStats();
    const nlohmann::json hostStats =
        ky::demo::readJsonFile(path("out/stats.json").string()).value_or(nlohmann::json());
    EXPECT_EQ(stats.value("video", ""), "pipewire portal");
    EXPECT_GT(stats["pipeWire"].value("framesRepeated", 0), 0) << "a still screen's frame was not repeated";
    // The launch time is subtracted from this below, so the host's time has to be on the same
    // clock as nowSeconds().
    const double firstFrameAt = hostStats["times"].value("firstFrame", firstFrameSeenAt);
    // The figures are printed for the reader; no limit is set on them, so a slow machine does not
    // fail the case.
    std::printf(
        "[ figures ] --portal to the first frame at the host %.0f ms; on a changing screen %.1f frames/s "
        "at the host; the source's CPU %.2f ms a frame (%d frames received, %d repeated)\n",
        (firstFrameAt - launchedAt) * 1000, static_cast<double>(framesChanging) / changingSeconds,
        stats["pipeWire"].value("cpuMsPerFrame", 0.0), stats["pipeWire"].value("framesReceived", 0),
        stats["pipeWire"].value("framesRepeated", 0));
}

struct SessionEnd {
    const char* name;
    DesktopSession::Part part;
};

// GoogleTest finds this by argument-dependent lookup and shows the name instead of the struct's
// raw bytes.
void PrintTo(const SessionEnd& end, std::ostream* out) {
    *out << end.name;
}

class SessionEndTest : public PortalTest, public ::testing::WithParamInterface<SessionEnd> {};

// The cast's session closing ends the broadcast with exit code 1 and a message, whichever part went.
TEST_P(SessionEndTest, EndsTheBroadcast) {
    ChildProcess host, broadcast;
    startHost(host);
    startBroadcast(broadcast, {"--portal"}, 60);
    // The cast must be running before a part is stopped; otherwise exit code 1 could come from a
    // start that failed.
    ASSERT_TRUE(repaintUntilFrames(host, 1)) << "no frame at the host";
    ASSERT_TRUE(desktop_->stop(GetParam().part));
    // The broadcast was given 60 seconds and the wait is 20, so one that merely ran out its time
    // cannot pass.
    ASSERT_TRUE(broadcast.wait(kWaitSeconds)) << "the broadcast went on without its screen";
    EXPECT_EQ(broadcast.exitCode(), 1);
    std::ifstream log(path("broadcast.log"));
    std::string line, said;
    while (std::getline(log, line))
        if (line.find("the broadcast ends") != std::string::npos) said = line;
    EXPECT_FALSE(said.empty()) << "ky-broadcast did not say why it ended";
    // A missing key gives null here just as a null value does, so both fail.
    EXPECT_FALSE(broadcastStats().value("screenEnded", nlohmann::json()).is_null());
}

INSTANTIATE_TEST_SUITE_P(PartsThatGo, SessionEndTest,
                         ::testing::Values(SessionEnd{"Compositor", DesktopSession::Part::Compositor},
                                           SessionEnd{"ScreenCastBackend",
                                                      DesktopSession::Part::ScreenCastBackend}),
                         [](const ::testing::TestParamInfo<SessionEnd>& c) { return c.param.name; });

// Both runs share one desktop, so the permission store and the token file live on from the first
// to the second.
TEST_F(PortalTest, KeptRestoreTokenStartsWithoutAskingAgain) {
    const fs::path token = fs::path(std::getenv("XDG_STATE_HOME")) / "ky-broadcast" / "portal-restore-token";
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        ChildProcess broadcast;
        startBroadcast(broadcast, {"--portal"}, 1);
        // The bound on n ends the loop should the broadcaster hang; the wait below then reports
        // it.
        for (int n = 0; broadcast.running() && n < 200; ++n) repaint(n);  // frames while it runs
        ASSERT_TRUE(broadcast.wait(kWaitSeconds));
        EXPECT_EQ(broadcast.exitCode(), 0);
        const nlohmann::json stats = broadcastStats()["pipeWire"];
        // The first run has no token to offer and must say so; the second must offer the one the
        // first left.
        EXPECT_EQ(stats.value("offeredRestoreToken", false), run == 2);
        EXPECT_GT(stats.value("framesReceived", 0), 0);
        // The count runs over the desktop's whole life: it is 1 after the first run because the
        // user was asked, and still 1 after the second because the token was enough.
        EXPECT_EQ(desktop_->choicesAsked(), 1) << "the user was asked again";
        EXPECT_TRUE(fs::exists(token));
    }
}

TEST_F(PortalTest, DemoPassesThePortalOn) {
    ChildProcess demo;
    std::vector<std::string> argv = {bin("ky-demo"),       "--portal", "--seconds", "2",
                                     "--no-audio",         "--target", "0x0",       "--out",
                                     path("demo").string()};
    argv.insert(argv.end(), kBuildOptions.begin(), kBuildOptions.end());
    ASSERT_TRUE(demo.start(desktop_->launched(argv), path("demo.log").string())) << demo.error();
    for (int n = 0; demo.running() && n < 400; ++n) repaint(n);  // frames while it runs
    ASSERT_TRUE(demo.wait(kWaitSeconds));
    EXPECT_EQ(demo.exitCode(), 0);
    // A file that is missing reads as an empty object, so the checks below fail with a plain
    // message.
    const auto read = [&](const char* file) {
        return ky::demo::readJsonFile(path("demo/" + std::string(file)).string())
            .value_or(nlohmann::json::object());
    };
    // The same text a directly started broadcaster reports, which shows that --portal reached it
    // through ky-demo.
    EXPECT_EQ(read("broadcast-stats.json").value("video", ""), "pipewire portal");
    EXPECT_GT(read("stats.json").value("videoFramesReceived", 0), 0);
}

// Each of the formats the stream takes, in the order of its bytes: a channel read in the wrong place
// moves the luma far off.
class NodeFormatTest : public PortalTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(NodeFormatTest, ReadsANodeGStreamerPublishes) {
    constexpr int kWidth = 640, kHeight = 360;
    // For example "video/x-raw,format=BGRx,width=640,height=360,framerate=30/1". The publisher and
    // the reference both use it, so they start from the same pixels.
    const std::string caps = "video/x-raw,format=" + GetParam() + ",width=" + std::to_string(kWidth) +
                             ",height=" + std::to_string(kHeight) + ",framerate=30/1";
    ChildProcess publisher, host, broadcast;
    ASSERT_TRUE(publisher.start(
        desktop_->launched({findProgram("gst-launch-1.0"), "-q", "videotestsrc", "is-live=true",
                            "pattern=smpte100", "!", caps, "!", "pipewiresink", "mode=provide",
                            "stream-properties=props,node.name=ky-test-pattern,media.class=Video/Source"}),
        path("gst.log").string()));
    bool published = false;
    // The broadcaster looks the node up by name, so the node must exist first. The loop gives up
    // early when the publisher dies.
    for (const double until = nowSeconds() + kWaitSeconds;
         !published && publisher.running() && nowSeconds() < until;)
        published = !desktop_->pipeWire().find("Node", "node.name", "ky-test-pattern").is_null();
    ASSERT_TRUE(published) << "gst-launch-1.0 published no node";
    startHost(host);
    // No repainting is needed here, since the live source goes on producing frames by itself.
    startBroadcast(broadcast, {"--pipewire", "ky-test-pattern"}, 1);
    ASSERT_TRUE(broadcast.wait(kWaitSeconds));
    EXPECT_EQ(broadcast.exitCode(), 0);
    ASSERT_TRUE(host.wait(kWaitSeconds));
    // The publisher has no end of its own and is stopped after the broadcast is over, so its going
    // cannot cut the stream short. The result of the wait does not matter to the case.
    publisher.signal(SIGINT);
    publisher.wait(5);

    const fs::path reference = path("reference.y4m");
    // The same pattern converted by GStreamer without passing through PipeWire. The bars do not
    // move, so one frame is enough to compare with whichever frame the host received last.
    ASSERT_EQ(runToEnd({findProgram("gst-launch-1.0"), "-q", "videotestsrc", "num-buffers=1",
                        "pattern=smpte100", "!", caps, "!", "videoconvert", "!", "video/x-raw,format=I420",
                        "!", "y4menc", "!", "filesink", "location=" + reference.string()},
                       path("reference.log"), kWaitSeconds)
                  .exitCode,
              0);
    // With red and blue exchanged, a full red bar, luma about 81, would come out as blue, about
    // 41, far beyond what the threshold allows.
    expectSamePicture(lastLuma(path("out/video.y4m")), lastLuma(reference));
    EXPECT_EQ(broadcastStats().value("video", ""), "pipewire ky-test-pattern");
}

// The format doubles as the test's name, which GoogleTest allows because it has letters only.
INSTANTIATE_TEST_SUITE_P(Formats, NodeFormatTest, ::testing::Values("BGRx", "BGRA", "RGBx", "RGBA"),
                         [](const ::testing::TestParamInfo<std::string>& c) { return c.param; });

}  // namespace
