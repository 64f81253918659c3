// A real X screen shared end to end: an Xvfb server of the test's own with real X clients on it (an
// xterm full of text, a ticking clock), ky-broadcast capturing it through MIT-SHM, ky-host receiving it
// and showing it in its window; what arrived and what the window shows are compared with screenshots
// xwd takes on its own.

#include <gtest/gtest.h>
#include <libyuv.h>
#include <xcb/xcb.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <optional>

#include "DemoPrograms.h"
#include "HostileBroadcaster.h"
#include "XServer.h"
#include "common/JsonFile.h"
#include "common/Y4mReader.h"
#include "common/Y4mWriter.h"

namespace {

using namespace ky::demo::test;
using ky::demo::Y4mReader;
using ky::tools::ChildProcess;

const auto* const kRuntime = ::testing::AddGlobalTestEnvironment(new PrivateRuntime);

constexpr int kScreenWidth = 800, kScreenHeight = 600;
constexpr double kRunTimeout = 60;

class ScreenShareOnXTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!XServer::installed()) GTEST_SKIP() << "Xvfb is not installed (scripts/setup installs it)";
        server_.emplace(kScreenWidth, kScreenHeight, folder_.path() / "xvfb.log");
        ASSERT_FALSE(server_->display().empty())
            << "Xvfb did not come up; see " << folder_.path() / "xvfb.log";
    }

    // An xterm full of text on the left, a clock ticking every second on the right, both drawn.
    void startClients() {
        ASSERT_TRUE(startXClient(clients_[0],
                                 {xProgram("xterm"), "-geometry", "96x40+0+0", "-e", "/bin/sh", "-c",
                                  "ls -l /usr/bin | head -45; exec sleep 600"},
                                 folder_.path() / "xterm.log", {"sh", "xterm"}, scratch()));
        ASSERT_TRUE(startXClient(clients_[1],
                                 {xProgram("xclock"), "-update", "1", "-geometry", "180x180+610+20"},
                                 folder_.path() / "xclock.log", {"xclock"}, scratch()));
        // The shell's listing is written and drawn well within this.
        ky::demo::Pacer::sleepUntil(ky::demo::Pacer::nowNanoseconds() + 1'500'000'000);
    }

    std::vector<std::string> demo(std::vector<std::string> args) const {
        args.insert(args.begin(), {demoProgram("ky-demo"), "--out", out().string()});
        args.insert(args.end(), kBuildOptions.begin(), kBuildOptions.end());
        return args;
    }
    fs::path out() const { return folder_.path() / "out"; }
    fs::path scratch() const { return folder_.path() / "scratch.log"; }
    nlohmann::json stats() const {
        return ky::demo::readJsonFile((out() / "demo-stats.json").string())
            .value_or(nlohmann::json::object());
    }

    TestFolder folder_;
    std::optional<XServer> server_;
    std::optional<ChildProcess> clients_[2];
};

// The Y plane of the last frame in a Y4M file.
std::vector<std::uint8_t> lastLuma(const fs::path& path, int& width, int& height) {
    Y4mReader reader(path.string());
    std::vector<std::uint8_t> frame(reader.ok() ? reader.frameSize() : 0), last;
    width = reader.width();
    height = reader.height();
    for (std::span<std::uint8_t> all(frame);
         reader.ok() && reader.readFrame(all.first(reader.lumaSize()), all.subspan(reader.lumaSize()));)
        last.assign(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(reader.lumaSize()));
    return last;
}

TEST_F(ScreenShareOnXTest, TheLastFrameReceivedIsTheScreen) {
    startClients();
    const Finished run = runToEnd(demo({"--x11", server_->display(), "--seconds", "3", "--target", "0x0"}),
                                  folder_.path() / "demo.stderr", kRunTimeout);
    const RgbImage shot = screenshot(folder_.path() / "screen.xwd");
    const nlohmann::json s = stats();
    ASSERT_EQ(run.exitCode, 0) << s.dump(2);
    EXPECT_EQ(s["broadcaster"]["video"], "x11 " + server_->display());
    // A display is offered at 30 frames a second.
    EXPECT_EQ(s["broadcaster"]["sourceFps"], 30);
    EXPECT_GT(s["host"]["videoFramesReceived"].get<int>(), 30) << s.dump(2);

    int width = 0, height = 0;
    const auto received = lastLuma(out() / "video.y4m", width, height);
    ASSERT_EQ(width, kScreenWidth);
    ASSERT_EQ(height, kScreenHeight);
    ASSERT_EQ(shot.width, kScreenWidth);
    const double db = psnr(received, luma(shot));
    EXPECT_GE(db, 30) << "the frame received last is not the screen";
    // Not an empty screen either: the text and the clock make it far from uniform.
    const auto [lo, hi] = std::minmax_element(received.begin(), received.end());
    EXPECT_GT(*hi - *lo, 150);
    std::printf("luma PSNR of the last frame against the screenshot: %.1f dB\n", db);
}

TEST_F(ScreenShareOnXTest, ADisplayThatGoesAwayEndsTheBroadcast) {
    ChildProcess demoRun;
    ASSERT_TRUE(demoRun.start(demo({"--x11", server_->display(), "--seconds", "30", "--target", "0x0"}),
                              (folder_.path() / "demo.stderr").string()));
    // Streaming first: the host has received frames.
    bool streaming = false;
    for (const double until = nowSeconds() + 20; !streaming && demoRun.running() && nowSeconds() < until;)
        demoRun.readLines(100),
            streaming = fs::exists(out() / "video.y4m") && fs::file_size(out() / "video.y4m") > 0;
    ASSERT_TRUE(streaming);
    const double stoppedAt = nowSeconds();
    server_->stop();
    while (!demoRun.outputClosed() && nowSeconds() < stoppedAt + kRunTimeout) demoRun.readLines(100);
    ASSERT_TRUE(demoRun.wait(10));
    EXPECT_LT(nowSeconds() - stoppedAt, 20) << "the broadcast went on without its display";
    const nlohmann::json s = stats();
    EXPECT_EQ(s["exitCodes"]["broadcaster"], 1) << s.dump(2);
    EXPECT_EQ(s["exitCodes"]["host"], 0);
    EXPECT_NE(s["broadcaster"]["screenEnded"].get<std::string>().find("went away"), std::string::npos);
    std::ifstream log(out() / "broadcast.log");
    const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("ky-broadcast: the X display " + server_->display() + " went away"),
              std::string::npos)
        << text;
    EXPECT_EQ(s["host"]["events"].back(), "finished");
}

// Sends WM_DELETE_WINDOW to `window`, as a window manager's close button does.
void closeWindow(std::uint32_t window) {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    ASSERT_FALSE(xcb_connection_has_error(c));
    auto atom = [&](const char* name) {
        xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
            c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
        const xcb_atom_t a = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
        std::free(reply);
        return a;
    };
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = atom("WM_PROTOCOLS");
    event.data.data32[0] = atom("WM_DELETE_WINDOW");
    event.data.data32[1] = XCB_CURRENT_TIME;
    // Waited for: a client that hangs up right after a request can have it dropped unprocessed by a
    // busy server. A window already gone (an earlier close worked) answers BadWindow, which is fine.
    std::free(xcb_request_check(c, xcb_send_event_checked(c, 0, window, XCB_EVENT_MASK_NO_EVENT,
                                                          reinterpret_cast<const char*>(&event))));
    xcb_disconnect(c);
}

// A still picture: smooth ramps with large blocks, so any scaling filter keeps it.
std::vector<std::uint8_t> stillFrame(int w, int h) {
    std::vector<std::uint8_t> i420(static_cast<std::size_t>(w * h * 3 / 2));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            i420[static_cast<std::size_t>(y * w + x)] =
                static_cast<std::uint8_t>(((x / 60 + y / 80) % 2 ? 170 : 40) + 40 * y / h);
    for (std::size_t i = static_cast<std::size_t>(w * h); i < i420.size(); ++i)
        i420[i] = static_cast<std::uint8_t>(128 + (i % static_cast<std::size_t>(w / 2)) / 8);
    return i420;
}

// The window's picture against `frame` (luma) fitted into it, aspect kept, centred.
double windowMatchesFrame(const RgbImage& window, const std::uint8_t* frame, int w, int h) {
    const double scale =
        std::min(static_cast<double>(window.width) / w, static_cast<double>(window.height) / h);
    const int fw = static_cast<int>(std::lround(w * scale)), fh = static_cast<int>(std::lround(h * scale));
    const int left = (window.width - fw) / 2, top = (window.height - fh) / 2;
    std::vector<std::uint8_t> expected(static_cast<std::size_t>(fw * fh));
    libyuv::ScalePlane(frame, w, w, h, expected.data(), fw, fw, fh, libyuv::kFilterBilinear);
    const auto shown = luma(window);
    std::vector<std::uint8_t> inside;
    for (int y = 0; y < fh; ++y)
        for (int x = 0; x < fw; ++x)
            inside.push_back(shown[static_cast<std::size_t>((top + y) * window.width + left + x)]);
    return psnr(inside, expected);
}

TEST_F(ScreenShareOnXTest, TheViewShowsTheStreamAndClosingItEndsTheRun) {
    const int w = 240, h = 320;
    const auto still = stillFrame(w, h);
    {
        ky::demo::Y4mWriter writer((folder_.path() / "still.y4m").string(), w, h, 30, 1);
        ASSERT_TRUE(writer.writeFrame(still.data(), still.size()));
        ASSERT_TRUE(writer.close());
    }
    const std::string group = "group.kyview." + std::to_string(::getpid());
    ChildProcess demoRun;
    const double startedAt = nowSeconds();
    ASSERT_TRUE(demoRun.start(demo({"--view", "--video", (folder_.path() / "still.y4m").string(), "--seconds",
                                    "30", "--app-group", group}),
                              (folder_.path() / "demo.stderr").string()));
    // The title names the program and the app group, and after a second of frames their rate and latency.
    const auto window = awaitWindow({"ky-host", group, "fps", "latency"}, 20, scratch());
    ASSERT_TRUE(window) << "no ky-host window with a rate in its title";
    const RgbImage shown = screenshot(folder_.path() / "view.xwd", window->id);
    ASSERT_GT(shown.width, 0);
    EXPECT_GE(windowMatchesFrame(shown, still.data(), w, h), 30) << "the window does not show the frame";

    // Sent again each half second until the run ends, as a user clicks again when a click seems lost.
    for (int attempt = 0; attempt < 20 && !demoRun.outputClosed(); ++attempt) {
        closeWindow(window->id);
        for (const double until = nowSeconds() + 0.5; !demoRun.outputClosed() && nowSeconds() < until;)
            demoRun.readLines(50);
    }
    while (!demoRun.outputClosed() && nowSeconds() < startedAt + kRunTimeout) demoRun.readLines(100);
    ASSERT_TRUE(demoRun.wait(10));
    EXPECT_LT(nowSeconds() - startedAt, 25) << "closing the view did not end the run";
    const nlohmann::json s = stats();
    EXPECT_EQ(demoRun.exitCode(), 0) << s.dump(2);
    EXPECT_EQ(s["host"]["endedBy"], "view");
    EXPECT_EQ(s["exitCodes"]["broadcaster"], 0);
}

TEST_F(ScreenShareOnXTest, TheViewTurnsTheFrameAsItsRotationSays) {
    // 64 x 32, left half dark, right half light, tagged "left" (rotation 90): upright it stands 32 x 64,
    // the dark half on top.
    const std::string group = "group.kyturn." + std::to_string(::getpid());
    ChildProcess host;
    ASSERT_TRUE(host.start({demoProgram("ky-host"), "--view", "--out", out().string(), "--app-group", group,
                            "--progress", "--seconds", "30"},
                           (folder_.path() / "host.log").string()));
    bool ready = false;
    for (const double until = nowSeconds() + 10; !ready && host.running() && nowSeconds() < until;)
        for (const auto& line : host.readLines(50)) ready |= line.find("\"ready\"") != std::string::npos;
    ASSERT_TRUE(ready);
    HostileBroadcaster client;
    ASSERT_TRUE(client.connect(group, 10));
    const int w = 64, h = 32;
    std::string frame(static_cast<std::size_t>(w * h * 3 / 2), '\x80');
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            frame[static_cast<std::size_t>(y * w + x)] = static_cast<char>(x < w / 2 ? 30 : 220);
    constexpr int kOrientationLeft = 8;
    std::optional<XWindow> window;
    for (const double until = nowSeconds() + 20; !window && nowSeconds() < until;) {
        ASSERT_TRUE(client.send(HostileBroadcaster::videoHeader(w, h, kOrientationLeft), frame));
        window = awaitWindow({"ky-host", group, "fps"}, 0.2, scratch());
    }
    ASSERT_TRUE(window);
    const RgbImage shown = screenshot(folder_.path() / "turned.xwd", window->id);
    client.finish();
    EXPECT_TRUE(host.wait(20));
    EXPECT_EQ(host.exitCode(), 0);
    // The first frame sized the window to the upright picture.
    ASSERT_EQ(shown.width, h);
    ASSERT_EQ(shown.height, w);
    const auto y = luma(shown);
    auto at = [&](int col, int row) {
        return static_cast<int>(y[static_cast<std::size_t>(row * shown.width + col)]);
    };
    EXPECT_NEAR(at(h / 2, w / 4), 30, 8) << "the top is not the frame's left half";
    EXPECT_NEAR(at(h / 2, 3 * w / 4), 220, 8) << "the bottom is not the frame's right half";
}

TEST(ScreenShareWithoutDisplay, TheViewRefusesClearly) {
    TestFolder folder;
    const char* display = std::getenv("DISPLAY");
    const std::string saved = display ? display : "";
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    const Finished run =
        runToEnd({demoProgram("ky-host"), "--view", "--out", (folder.path() / "out").string()},
                 folder.path() / "host.stderr", 20);
    if (!saved.empty()) ::setenv("DISPLAY", saved.c_str(), 1);
    EXPECT_NE(run.exitCode, 0);
    std::ifstream err(folder.path() / "host.stderr");
    const std::string text((std::istreambuf_iterator<char>(err)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("ky-host: --view: no display"), std::string::npos) << text;
    EXPECT_FALSE(fs::exists(folder.path() / "out" / "stats.json")) << "it went on without its window";
}

// A display that is named but has no server behind it: both programs say which one they could not reach
// (after asking it a few times), rather than that none was set.
TEST(ScreenShareWithoutDisplay, ADisplayThatDoesNotAnswerIsNamed) {
    int number = 4700;
    while (fs::exists("/tmp/.X11-unix/X" + std::to_string(number)) ||
           fs::exists("/tmp/.X" + std::to_string(number) + "-lock"))
        ++number;
    const std::string display = ":" + std::to_string(number);
    TestFolder folder;
    const char* set = std::getenv("DISPLAY");
    const std::string saved = set ? set : "";
    ::setenv("DISPLAY", display.c_str(), 1);
    const struct {
        std::vector<std::string> argv;
        std::string says;
    } cases[] = {
        {{demoProgram("ky-host"), "--view", "--out", (folder.path() / "out").string()},
         "ky-host: --view: no display to show the view on (cannot connect to DISPLAY=" + display + ")"},
        {{demoProgram("ky-broadcast"), "--x11", display, "--app-group", "group.kynodisplay", "--seconds",
          "1"},
         "ky-broadcast: cannot connect to the X display " + display},
    };
    for (const auto& c : cases) {
        const Finished run = runToEnd(c.argv, folder.path() / "stderr", 20);
        std::ifstream err(folder.path() / "stderr");
        const std::string text((std::istreambuf_iterator<char>(err)), std::istreambuf_iterator<char>());
        EXPECT_NE(run.exitCode, 0) << c.argv[0];
        EXPECT_NE(text.find(c.says), std::string::npos) << text;
    }
    if (saved.empty())
        ::unsetenv("DISPLAY");
    else
        ::setenv("DISPLAY", saved.c_str(), 1);
}

}  // namespace
