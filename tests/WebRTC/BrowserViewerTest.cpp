// ky-host --webrtc watched in real headless chromium, in a network namespace of the test's own, while a
// real ky-broadcast streams the pattern: the page decodes at once and at the stream's rate, screenshots
// of it show the pattern with its frame index readable, a page opened before the broadcast plays it when
// it comes, several pages watch one encode at once, a page that goes is taken down on the host within 5 s
// however it went, the finish reaches the page, and ky-demo --webrtc prints a URL that plays.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Examples/DemoPrograms.h"
#include "WebRTC/HeadlessChromium.h"
#include "WebRTC/PrivateNetwork.h"
#include "WebRTC/ScreenshotIndex.h"

namespace {

using namespace ky::demo::test;

const auto* const kRuntime = ::testing::AddGlobalTestEnvironment(new PrivateRuntime);
const auto* const kNetwork = ::testing::AddGlobalTestEnvironment(new PrivateNetwork);

constexpr double kStartSeconds = 20;  // a program coming up, the handshake, on a loaded machine
constexpr double kLeaveSeconds = 5;   // a viewer gone costs nothing after this
constexpr int kPort = 8088;           // the namespace's own: no other test shares it
constexpr int kScreenshots = 5;
constexpr double kCpuSeconds = 1.5;
// The page's statistics of the video it receives, told when a check fails.
constexpr const char* kVideoStats =
    "pc.getStats().then((stats) => { let r = null; stats.forEach((s) => {"
    " if (s.type === 'inbound-rtp' && s.kind === 'video') r = s; }); return r; })";

std::string freshAppGroup() {
    return "group.webrtctest." + std::to_string(::getpid());
}

std::string fileText(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// ky-host's CPU time so far (user and system), in seconds.
double cpuSeconds(pid_t pid) {
    std::string stat = fileText("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i)
        if (i >= 14) ticks += std::stod(field);
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

class BrowserViewerTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!PrivateNetwork::unavailable().empty()) GTEST_SKIP() << PrivateNetwork::unavailable();
        ASSERT_TRUE(host_.start({demoProgram("ky-host"), "--webrtc", std::to_string(kPort), "--webrtc-codec",
                                 codec_, "--app-group", group_, "--out", (folder_.path() / "host").string(),
                                 "--progress", "--seconds", "60"},
                                hostLog().string()))
            << host_.error();
        for (const double until = nowSeconds() + kStartSeconds; url_.empty() && nowSeconds() < until;)
            readHost(50);
        ASSERT_EQ(url_, "http://127.0.0.1:" + std::to_string(kPort) + "/") << fileText(hostLog());
    }

    void TearDown() override {
        broadcast_.signal(SIGTERM);
        broadcast_.wait(5);
        host_.signal(SIGTERM);
        host_.wait(5);
    }

    fs::path hostLog() const { return folder_.path() / "host.log"; }

    /// Takes in ky-host's stdout lines so far (waiting `timeoutMs` for one): its URL, the frames it
    /// received, and when the frame of each pattern index it reported arrived. Read often: a pipe left full
    /// would hold ky-host's main loop up.
    void readHost(int timeoutMs) {
        for (std::vector<std::string> lines; !(lines = host_.readLines(timeoutMs)).empty(); timeoutMs = 0)
            for (const auto& line : lines) take(line);
    }

    void take(const std::string& line) {
        const auto j = nlohmann::json::parse(line, nullptr, false);
        if (!j.is_object()) return;
        if (j.value("event", "") == "ready") url_ = j.value("webrtcUrl", "");
        framesReceived_ = j.value("videoFramesReceived", framesReceived_);
        if (j.contains("lastIndex") && j["lastIndex"].is_number())
            arrivals_.emplace_back(j["lastIndex"].get<double>(), j.value("lastIndexAt", 0.0));
    }

    /// When the frame of pattern index `index` reached ky-host (media clock seconds): from the first
    /// report of that index or a later one, less the frames between at the rate the reports show.
    std::optional<double> arrivalOf(std::uint32_t index) const {
        if (arrivals_.size() < 2) return std::nullopt;
        const auto& [firstIndex, firstAt] = arrivals_.front();
        const auto& [lastIndex, lastAt] = arrivals_.back();
        if (lastAt <= firstAt || lastIndex <= firstIndex) return std::nullopt;
        const double rate = (lastIndex - firstIndex) / (lastAt - firstAt);
        for (const auto& [reported, at] : arrivals_)
            if (reported >= index) return at - (reported - index) / rate;
        return std::nullopt;
    }

    /// ky-broadcast streams the pattern for `seconds`; returns once the host has had a frame.
    void broadcast(double seconds) {
        std::vector<std::string> argv = {demoProgram("ky-broadcast"), "--app-group", group_, "--seconds",
                                         std::to_string(seconds)};
        argv.insert(argv.end(), kBuildOptions.begin(), kBuildOptions.end());
        ASSERT_TRUE(broadcast_.start(argv, (folder_.path() / "broadcast.log").string()))
            << broadcast_.error();
        for (const double until = nowSeconds() + kStartSeconds; framesReceived_ == 0 && nowSeconds() < until;)
            readHost(50);
        ASSERT_GT(framesReceived_, 0u) << "no frame reached ky-host";
    }

    /// The page's frames decoded, as it shows them.
    static std::uint64_t decoded(HeadlessChromium& browser, const HeadlessChromium::Page& page) {
        const std::string text = browser.text(page, "framesDecoded");
        return text.empty() ? 0 : std::stoull(text);
    }

    /// Waits until `page` shows at least `frames` decoded, `seconds` at most; the count it reached.
    std::uint64_t awaitDecoded(HeadlessChromium& browser, const HeadlessChromium::Page& page,
                               std::uint64_t frames, double seconds) {
        std::uint64_t n = 0;
        for (const double until = nowSeconds() + seconds;
             (n = decoded(browser, page)) < frames && nowSeconds() < until;)
            pass(0.1);
        return n;
    }

    /// Waits until ky-host's log has `text`, `seconds` at most.
    bool awaitHostSays(const std::string& text, double seconds) {
        for (const double until = nowSeconds() + seconds; nowSeconds() < until; pass(0.05))
            if (fileText(hostLog()).find(text) != std::string::npos) return true;
        return fileText(hostLog()).find(text) != std::string::npos;
    }

    /// The page shows the broadcast finished, and ky-host, its pages told, ends well.
    void expectPageSeesTheEndAndHostEnds(HeadlessChromium& browser, const HeadlessChromium::Page& page) {
        for (const double until = nowSeconds() + kStartSeconds;
             browser.text(page, "broadcast") != "finished" && nowSeconds() < until;)
            pass(0.1);
        EXPECT_EQ(browser.text(page, "broadcast"), "finished");
        EXPECT_TRUE(host_.wait(kStartSeconds));
        EXPECT_EQ(host_.exitCode(), 0) << fileText(hostLog());
    }

    /// The frame index in a screenshot of the video as `page` shows it, read the way the host reads a
    /// frame's (the test fails when it cannot be read), and when the screenshot was taken. The picture is
    /// kept as `name` with the test's folder when it fails.
    std::optional<std::uint32_t> shownIndex(HeadlessChromium& browser, const HeadlessChromium::Page& page,
                                            const std::string& name, double& takenAt) {
        const nlohmann::json box =
            browser.evaluate(page,
                             "(() => { const r = document.getElementById('video').getBoundingClientRect();"
                             " return {x: r.x, y: r.y, width: r.width, height: r.height, scale: 1}; })()");
        EXPECT_TRUE(box.is_object() && box.value("width", 0.0) > 0) << box.dump();
        const double askedAt = nowSeconds();
        const nlohmann::json shot =
            browser.call("Page.captureScreenshot", {{"format", "png"}, {"clip", box}}, page.session);
        takenAt = (askedAt + nowSeconds()) / 2;
        EXPECT_TRUE(shot.contains("data"));
        if (!shot.contains("data")) return std::nullopt;
        const std::vector<std::uint8_t> png = base64(shot["data"].get<std::string>());
        std::ofstream(folder_.path() / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
        const std::optional<std::uint32_t> index = indexInScreenshot(png);
        EXPECT_TRUE(index.has_value())
            << "no readable frame index in " << name << " in " << folder_.path()
            << "; the video's statistics: " << browser.evaluate(page, kVideoStats).dump();
        return index;
    }

    /// Lets `seconds` pass, reading ky-host meanwhile.
    void pass(double seconds) {
        for (const double until = nowSeconds() + seconds; nowSeconds() < until;)
            readHost(static_cast<int>(std::clamp(1000 * (until - nowSeconds()), 1.0, 50.0)));
    }

    /// ky-host's share of one core over `seconds`.
    double hostCpu(double seconds) {
        const double before = cpuSeconds(host_.pid()), from = nowSeconds();
        pass(seconds);
        return (cpuSeconds(host_.pid()) - before) / (nowSeconds() - from);
    }

    TestFolder folder_;
    const std::string group_ = freshAppGroup();
    ky::tools::ChildProcess host_, broadcast_;
    std::string codec_ = "vp8";  // what ky-host sends the pages
    std::string url_;
    std::uint64_t framesReceived_ = 0;
    std::vector<std::pair<double, double>> arrivals_;  // (pattern index, media clock seconds)
};

TEST_F(BrowserViewerTest, APageDecodesThePatternAtOnceShowsItsIndexAndSeesTheFinish) {
    broadcast(9);
    HeadlessChromium browser(folder_.path());
    ASSERT_EQ(browser.error(), "");
    const double openedAt = nowSeconds();
    const HeadlessChromium::Page page = browser.open(url_);
    ASSERT_FALSE(page.session.empty());
    // In its first 5 s, the handshake included, the page decodes at least 60 of the 30 a second sent.
    pass(openedAt + 5 - nowSeconds());
    const std::uint64_t inFirstFiveSeconds = decoded(browser, page);
    EXPECT_GE(inFirstFiveSeconds, 60u) << fileText(hostLog());
    EXPECT_EQ(browser.text(page, "state"), "connected");
    EXPECT_EQ(browser.text(page, "broadcast"), "live");

    // Frames a second, over 2 s before any screenshot: taking one holds the page's drawing up.
    const std::uint64_t before = decoded(browser, page);
    const double from = nowSeconds();
    pass(2);
    const double fps = static_cast<double>(decoded(browser, page) - before) / (nowSeconds() - from);
    const nlohmann::json delays =
        browser.evaluate(page,
                         "pc.getStats().then((stats) => { let r = null; stats.forEach((s) => {"
                         " if (s.type === 'inbound-rtp' && s.kind === 'video' && s.framesDecoded) r = {"
                         " processingMs: 1000 * s.totalProcessingDelay / s.framesDecoded,"
                         " decodeMs: 1000 * s.totalDecodeTime / s.framesDecoded}; }); return r; })");
    ASSERT_TRUE(delays.is_object());

    // Screenshots of the video as the page shows it, each index set against when that frame reached the
    // host.
    std::vector<std::pair<std::uint32_t, double>> shown;  // (index, media clock seconds)
    for (int n = 0; n < kScreenshots; ++n, pass(0.2)) {
        double takenAt = 0;
        const std::optional<std::uint32_t> index =
            shownIndex(browser, page, "page-" + std::to_string(n) + ".png", takenAt);
        if (index) shown.emplace_back(*index, takenAt);
    }
    pass(0.5);  // ky-host's reports of the frames shown
    std::vector<double> latencies;
    for (const auto& [index, at] : shown)
        if (const auto arrived = arrivalOf(index)) latencies.push_back(1000 * (at - *arrived));
    ASSERT_FALSE(latencies.empty()) << "ky-host reported none of the frames shown";
    std::sort(latencies.begin(), latencies.end());

    // The broadcast ends: the page says so, and ky-host ends after it has.
    expectPageSeesTheEndAndHostEnds(browser, page);
    const auto stats =
        nlohmann::json::parse(fileText(folder_.path() / "host" / "stats.json"), nullptr, false);
    ASSERT_TRUE(stats.is_object());
    EXPECT_EQ(stats["webrtc"].value("viewersJoined", 0), 1);
    // Both programs' default transport: shared memory, its ring sized for what the encode holds.
    EXPECT_GT(stats.value("videoFramesReceived", 0), 0);
    EXPECT_EQ(stats.value("sharedMemoryVideoFramesReceived", 0), stats.value("videoFramesReceived", 0));
    const double hostP50 = stats["latencyMs"].value("p50", 0.0);
    std::printf(
        "[ figures ] webrtc one viewer: %.1f frames/s decoded, %llu in the first 5 s; broadcaster's "
        "frame to the page's screenshot %.0f ms (median of %zu; to the host %.1f ms of it); in the "
        "browser, first packet to decoded %.1f ms, decode %.1f ms\n",
        fps, static_cast<unsigned long long>(inFirstFiveSeconds), hostP50 + latencies[latencies.size() / 2],
        latencies.size(), hostP50, delays.value("processingMs", 0.0), delays.value("decodeMs", 0.0));
}

// A video codec ky-host can send.
struct Codec {
    const char* name;
    const char* option;   // of --webrtc-codec
    const char* sdpName;  // as ky-host's log names what a viewer gets
};

void PrintTo(const Codec& c, std::ostream* out) {
    *out << c.name;
}

std::string codecName(const ::testing::TestParamInfo<Codec>& c) {
    return c.param.name;
}

class CodecTest : public BrowserViewerTest, public ::testing::WithParamInterface<Codec> {
protected:
    CodecTest() { codec_ = GetParam().option; }
};

// The page watches a broadcast from its start, in either codec, and a broadcaster killed ends the
// broadcast on the page as a finish does.
TEST_P(CodecTest, APageOpenedBeforeTheBroadcastPlaysItWhenItComesAndSeesItLost) {
    HeadlessChromium browser(folder_.path());
    ASSERT_EQ(browser.error(), "");
    const HeadlessChromium::Page page = browser.open(url_);
    for (const double until = nowSeconds() + kStartSeconds;
         browser.text(page, "state") != "connected" && nowSeconds() < until;)
        pass(0.1);
    EXPECT_EQ(browser.text(page, "broadcast"), "waiting");
    broadcast(30);
    EXPECT_GE(awaitDecoded(browser, page, 60, 5), 60u) << browser.evaluate(page, kVideoStats).dump();
    EXPECT_EQ(browser.text(page, "broadcast"), "live");
    double takenAt = 0;
    shownIndex(browser, page, "page.png", takenAt);

    broadcast_.signal(SIGKILL);
    expectPageSeesTheEndAndHostEnds(browser, page);
    EXPECT_NE(fileText(hostLog()).find("The broadcaster was lost"), std::string::npos) << fileText(hostLog());
    EXPECT_NE(fileText(hostLog()).find(std::string("viewer 1 joined (") + GetParam().sdpName + " pt"),
              std::string::npos)
        << fileText(hostLog());
}

INSTANTIATE_TEST_SUITE_P(VideoCodecs, CodecTest,
                         ::testing::Values(Codec{"Vp8", "vp8", "VP8"}, Codec{"H264", "h264", "H264"}),
                         codecName);

// How a page goes away.
struct Leaving {
    const char* name;
    const char* command;   // the DevTools command that ends the page
    const char* hostSays;  // why ky-host took it down: how its reason starts
};

void PrintTo(const Leaving& c, std::ostream* out) {
    *out << c.name;
}

std::string leavingName(const ::testing::TestParamInfo<Leaving>& c) {
    return c.param.name;
}

class ViewersLeaveTest : public BrowserViewerTest, public ::testing::WithParamInterface<Leaving> {};

TEST_P(ViewersLeaveTest, ThreePagesWatchOneEncodeAndTheOnesThatGoAreTakenDown) {
    broadcast(20);
    HeadlessChromium browser(folder_.path());
    ASSERT_EQ(browser.error(), "");
    // ky-host's CPU without a viewer (it records the stream too), then with one and with three, each
    // once the pages decode and their handshakes are over.
    const double noViewer = hostCpu(kCpuSeconds);
    const HeadlessChromium::Page first = browser.open(url_);
    EXPECT_GE(awaitDecoded(browser, first, 30, kStartSeconds), 30u) << fileText(hostLog());
    pass(0.5);
    const double oneViewer = hostCpu(kCpuSeconds);
    const HeadlessChromium::Page second = browser.open(url_), third = browser.open(url_);
    for (const auto* page : {&second, &third})
        EXPECT_GE(awaitDecoded(browser, *page, 30, kStartSeconds), 30u) << fileText(hostLog());
    EXPECT_TRUE(awaitHostSays("3 watching", 1)) << fileText(hostLog());
    pass(0.5);
    const double threeViewers = hostCpu(kCpuSeconds);

    // Two pages go; the host takes down their streams, and the one left goes on decoding.
    for (const auto* page : {&second, &third}) {
        if (std::string(GetParam().command) == "Target.closeTarget")
            browser.close(*page);
        else
            browser.post(GetParam().command, page->session);
    }
    const double goneAt = nowSeconds();
    EXPECT_TRUE(awaitHostSays(std::string("left (") + GetParam().hostSays, kLeaveSeconds))
        << fileText(hostLog());
    EXPECT_TRUE(awaitHostSays("taken down; 1 watching", kLeaveSeconds - (nowSeconds() - goneAt)))
        << fileText(hostLog());
    const std::uint64_t before = decoded(browser, first);
    EXPECT_GT(awaitDecoded(browser, first, before + 15, 5), before + 14) << "the page left stopped decoding";
    std::printf(
        "[ figures ] webrtc ky-host CPU, recording too: %.0f%% of a core without a viewer, %.0f%% "
        "with one, %.0f%% with three; pages gone (%s) taken down within %.1f s\n",
        100 * noViewer, 100 * oneViewer, 100 * threeViewers, GetParam().name, nowSeconds() - goneAt);
}

INSTANTIATE_TEST_SUITE_P(HowThePageGoes, ViewersLeaveTest,
                         ::testing::Values(Leaving{"Closed", "Target.closeTarget", ""},
                                           Leaving{"Crashed", "Page.crash", "its page went quiet"}),
                         leavingName);

}  // namespace

TEST(DemoWithViewersTest, KyDemoPrintsTheUrlOfAPageThatPlaysTheBroadcast) {
    if (!PrivateNetwork::unavailable().empty()) GTEST_SKIP() << PrivateNetwork::unavailable();
    TestFolder folder;
    ky::tools::ChildProcess demo;
    std::vector<std::string> argv = {
        demoProgram("ky-demo"),           "--webrtc", "8089", "--seconds", "6", "--out",
        (folder.path() / "demo").string()};
    argv.insert(argv.end(), kBuildOptions.begin(), kBuildOptions.end());
    ASSERT_TRUE(demo.start(argv, (folder.path() / "demo.log").string())) << demo.error();
    const std::string says = "ky-demo: watch the broadcast at ";
    std::string url;
    for (const double until = nowSeconds() + kStartSeconds; url.empty() && nowSeconds() < until;)
        for (const auto& line : demo.readLines(50))
            if (line.rfind(says, 0) == 0) url = line.substr(says.size());
    ASSERT_EQ(url, "http://127.0.0.1:8089/");
    HeadlessChromium browser(folder.path());
    ASSERT_EQ(browser.error(), "");
    const HeadlessChromium::Page page = browser.open(url);
    std::string decoded;
    for (const double until = nowSeconds() + kStartSeconds;
         (decoded = browser.text(page, "framesDecoded")).empty() || std::stoull(decoded) < 30;) {
        if (nowSeconds() >= until) break;
        demo.readLines(100);  // its live line, read so that it never waits on a full pipe
    }
    EXPECT_GE(decoded.empty() ? 0 : std::stoull(decoded), 30u)
        << browser.evaluate(page, kVideoStats).dump() << browser.text(page, "state")
        << browser.text(page, "broadcast");
    for (const double until = nowSeconds() + kStartSeconds; !demo.outputClosed() && nowSeconds() < until;)
        demo.readLines(50);
    EXPECT_TRUE(demo.wait(5));
    EXPECT_EQ(demo.exitCode(), 0) << fileText(folder.path() / "demo" / "host.log");
}
