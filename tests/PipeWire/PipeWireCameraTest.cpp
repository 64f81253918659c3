// ky-host's PipeWire camera with a real PipeWire session of the test's own: the node it publishes, a
// GStreamer pipeline that takes it as a camera from before the broadcast (so the node renegotiates
// from its first size to the frames' own) and the pattern frames that pipeline writes, in order; what
// a plain PipeWire client sees in each buffer, also when the frames turn mid-stream (the camera run
// in-process, given frames of the test's choosing); a daemon that goes away; and ky-host without a
// daemon.

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <vector>

#include "Examples/DemoPrograms.h"
#include "PipeWireCamera.h"
#include "PipeWireSession.h"
#include "Support/Eventually.h"
#include "common/FramePattern.h"
#include "common/JsonFile.h"

namespace {

using namespace ky::demo::test;
using ky::demo::FramePattern;
using ky::tools::ChildProcess;

const auto* const kRuntime = ::testing::AddGlobalTestEnvironment(new PrivateRuntime);

constexpr double kWaitSeconds = 30;  // for any one step; each takes a second or two
constexpr int kFrames = 30;
constexpr int kWidth = 360, kHeight = 640;  // the broadcast's target: frames scaled from the pattern

class PipeWireCameraTest : public ::testing::Test {
protected:
    fs::path path(const std::string& name) const { return folder_.path() / name; }

    std::vector<std::string> host(const std::string& appGroup) const {
        return {demoProgram("ky-host"), "--pipewire", "--progress", "--app-group", appGroup, "--out",
                path("out").string(),   "--seconds",  "60"};
    }

    // The pattern scaled to the target, for `seconds`.
    std::vector<std::string> broadcast(const std::string& appGroup, const std::string& seconds) const {
        std::vector<std::string> args = {demoProgram("ky-broadcast"),
                                         "--app-group",
                                         appGroup,
                                         "--target",
                                         std::to_string(kWidth) + "x" + std::to_string(kHeight),
                                         "--no-audio",
                                         "--seconds",
                                         seconds};
        args.insert(args.end(), kBuildOptions.begin(), kBuildOptions.end());
        return args;
    }

    // Starts CameraReaderPeer on the node `name`, for kFrames buffers.
    void startReader(ChildProcess& reader, const std::string& name) const {
        ASSERT_TRUE(reader.start({std::string(KY_PEER_DIR) + "/CameraReaderPeer", name,
                                  std::to_string(kFrames), std::to_string(static_cast<int>(kWaitSeconds))},
                                 path("reader.log").string()))
            << reader.error();
    }

    TestFolder folder_;
};

// Reads ky-host's --progress lines until one passes `test`, `seconds` at the most.
template <typename Test>
bool awaitProgress(ChildProcess& kyHost, Test test, double seconds) {
    for (const double until = nowSeconds() + seconds; !kyHost.outputClosed() && nowSeconds() < until;)
        for (const auto& line : kyHost.readLines(50))
            if (const auto json = nlohmann::json::parse(line, nullptr, false); json.is_object() && test(json))
                return true;
    return false;
}

bool ready(const nlohmann::json& progress) {
    return progress.value("event", "") == "ready";
}

std::string fileText(const fs::path& file) {
    std::ifstream in(file);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A frame of the pattern as I420: its luma carries `index` (the rest, the pattern's NV12 chroma, only
// colours it).
ky::Data patternFrame(int width, int height, std::uint32_t index) {
    const auto w = static_cast<std::size_t>(width), h = static_cast<std::size_t>(height);
    std::uint8_t* bytes = nullptr;
    ky::Data frame = ky::Data::allocate(w * h * 3 / 2, &bytes);
    FramePattern(bytes, w, bytes + w * h, w, width, height).paintIndex(index);
    return frame;
}

// What CameraReaderPeer told of each buffer, until it ends or `seconds` have passed.
std::vector<nlohmann::json> bufferLines(ChildProcess& reader, double seconds) {
    std::vector<nlohmann::json> buffers;
    for (const double until = nowSeconds() + seconds; !reader.outputClosed() && nowSeconds() < until;)
        for (const auto& line : reader.readLines(50))
            buffers.push_back(nlohmann::json::parse(line, nullptr, false));
    return buffers;
}

// The pattern index of every I420 frame of `width` x `height` in a raw file; empty entries for frames
// whose index does not read.
std::vector<std::optional<std::uint32_t>> frameIndices(const fs::path& file, int width, int height) {
    const std::size_t frameBytes = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3 / 2;
    std::ifstream in(file, std::ios::binary);
    std::vector<std::uint8_t> frame(frameBytes);
    std::vector<std::optional<std::uint32_t>> indices;
    while (in.read(reinterpret_cast<char*>(frame.data()), static_cast<std::streamsize>(frameBytes)))
        indices.push_back(
            FramePattern::decodeIndex(frame.data(), static_cast<std::size_t>(width), width, height));
    return indices;
}

TEST_F(PipeWireCameraTest, AClientTakesTheSharedScreenAsACameraFrameByFrame) {
    PipeWireSession session(folder_.path());
    if (session.unavailable()) GTEST_SKIP() << "no PipeWire session here: " << *session.unavailable();
    const std::string appGroup = "group.kypw" + std::to_string(::getpid());
    const std::string nodeName = "ky-host " + appGroup;

    ChildProcess kyHost;
    ASSERT_TRUE(kyHost.start(host(appGroup), path("host.log").string())) << kyHost.error();
    ASSERT_TRUE(awaitProgress(kyHost, ready, kWaitSeconds))
        << "ky-host did not start; see " << path("host.log");
    // ky-host is ready once its node is published.
    const nlohmann::json node = session.find("Node", "node.name", nodeName);
    ASSERT_FALSE(node.is_null()) << "no node " << nodeName;
    EXPECT_EQ(PipeWireSession::property(node, "media.class"), "Video/Source");
    const std::string nodeId = std::to_string(node.value("id", -1));

    // The camera is taken before the broadcast starts: the node offers its first size until the frames'
    // own come, and GStreamer follows the renegotiation.
    const fs::path frames = path("frames.i420");
    ChildProcess gst;
    ASSERT_TRUE(gst.start({pipeWireProgram("gst-launch-1.0"), "pipewiresrc",
                           "target-object=\"" + nodeName + "\"", "num-buffers=" + std::to_string(kFrames),
                           "!", "video/x-raw,format=I420", "!", "filesink", "location=" + frames.string()},
                          path("gst.log").string()))
        << gst.error();
    ASSERT_TRUE(ky::test::eventually([&] {
        return !session.find("Link", "link.output.node", nodeId).is_null();
    })) << "the pipeline was not linked to the node; see "
        << path("gst.log");

    ChildProcess broadcast;
    ASSERT_TRUE(broadcast.start(this->broadcast(appGroup, "10"), path("broadcast.log").string()))
        << broadcast.error();

    ASSERT_TRUE(gst.wait(kWaitSeconds)) << "the pipeline did not get its frames; see " << path("gst.log");
    EXPECT_EQ(gst.exitCode(), 0) << "see " << path("gst.log");
    ASSERT_EQ(fs::file_size(frames), static_cast<std::uintmax_t>(kFrames) * kWidth * kHeight * 3 / 2)
        << "not " << kFrames << " frames of " << kWidth << "x" << kHeight;
    const auto indices = frameIndices(frames, kWidth, kHeight);
    std::uint32_t gaps = 0;
    for (std::size_t i = 0; i < indices.size(); ++i) {
        ASSERT_TRUE(indices[i].has_value()) << "frame " << i << " carries no pattern index";
        if (i == 0) continue;
        ASSERT_GT(*indices[i], *indices[i - 1]) << "frame " << i << " is out of order";
        gaps += *indices[i] - *indices[i - 1] - 1;
    }
    RecordProperty("framesSkipped", static_cast<int>(gaps));

    // ky-host ends with the broadcast, and its node with it.
    EXPECT_TRUE(broadcast.wait(kWaitSeconds)) << "see " << path("broadcast.log");
    ASSERT_TRUE(kyHost.wait(kWaitSeconds)) << "see " << path("host.log");
    EXPECT_EQ(kyHost.exitCode(), 0) << "see " << path("host.log");
    EXPECT_TRUE(ky::test::eventually([&] { return session.find("Node", "node.name", nodeName).is_null(); }))
        << "the node outlived ky-host";
}

TEST_F(PipeWireCameraTest, ItsBuffersAreMemfdsWithTheFramesTimestampAndSequence) {
    PipeWireSession session(folder_.path());
    if (session.unavailable()) GTEST_SKIP() << "no PipeWire session here: " << *session.unavailable();
    const std::string appGroup = "group.kypwmeta" + std::to_string(::getpid());
    ChildProcess kyHost, reader, broadcast;
    ASSERT_TRUE(kyHost.start(host(appGroup), path("host.log").string())) << kyHost.error();
    ASSERT_TRUE(awaitProgress(kyHost, ready, kWaitSeconds))
        << "ky-host did not start; see " << path("host.log");
    startReader(reader, "ky-host " + appGroup);
    ASSERT_TRUE(broadcast.start(this->broadcast(appGroup, "6"), path("broadcast.log").string()))
        << broadcast.error();

    const std::vector<nlohmann::json> buffers = bufferLines(reader, kWaitSeconds);
    ASSERT_TRUE(reader.wait(kWaitSeconds));
    EXPECT_EQ(reader.exitCode(), 0) << "see " << path("reader.log");
    ASSERT_EQ(buffers.size(), static_cast<std::size_t>(kFrames));
    for (std::size_t i = 0; i < buffers.size(); ++i) {
        const nlohmann::json& b = buffers[i];
        SCOPED_TRACE(b.dump());
        EXPECT_EQ(b.value("type", ""), "MemFd");
        EXPECT_EQ(b.value("width", 0), kWidth);
        EXPECT_EQ(b.value("height", 0), kHeight);
        EXPECT_EQ(b.value("size", 0), kWidth * kHeight * 3 / 2);
        ASSERT_TRUE(b.contains("index") && b.contains("pts") && b.contains("seq"));
        // The frame's timestamp: the broadcaster's monotonic clock at conversion, a little before arrival.
        const auto pts = b["pts"].get<std::int64_t>(), arrived = b["arrivedNs"].get<std::int64_t>();
        EXPECT_GE(arrived, pts);
        EXPECT_LT(arrived - pts, 5'000'000'000);
        if (i == 0) continue;
        const nlohmann::json& previous = buffers[i - 1];
        EXPECT_EQ(b["seq"].get<std::uint64_t>(), previous["seq"].get<std::uint64_t>() + 1);
        EXPECT_GT(b["index"].get<std::uint32_t>(), previous["index"].get<std::uint32_t>());
        EXPECT_GT(pts, previous["pts"].get<std::int64_t>());
    }
    EXPECT_TRUE(broadcast.wait(kWaitSeconds)) << "see " << path("broadcast.log");
    EXPECT_TRUE(kyHost.wait(kWaitSeconds)) << "see " << path("host.log");
}

TEST_F(PipeWireCameraTest, AFrameOfAnotherSizeRenegotiatesWithTheLinkedClient) {
    PipeWireSession session(folder_.path());
    if (session.unavailable()) GTEST_SKIP() << "no PipeWire session here: " << *session.unavailable();
    const std::string name = "ky-camera-test " + std::to_string(::getpid());
    std::string error;
    const auto camera = ky::demo::PipeWireCamera::open(name, error);
    ASSERT_TRUE(camera) << error;
    ChildProcess reader;
    startReader(reader, name);
    const std::string nodeId = std::to_string(session.find("Node", "node.name", name).value("id", -1));
    ASSERT_TRUE(ky::test::eventually([&] {
        return !session.find("Link", "link.output.node", nodeId).is_null();
    })) << "the reader was not linked to the node; see "
        << path("reader.log");

    // Landscape frames, then portrait ones, 30 a second, until the reader has read its buffers.
    constexpr std::uint32_t kFirstSizeFrames = kFrames / 2;
    ky::demo::Pacer pacer(1.0 / 30);
    for (std::uint32_t index = 0; reader.running() && index < 30 * kWaitSeconds; ++index, pacer.wait()) {
        const int w = index < kFirstSizeFrames ? kHeight : kWidth,
                  h = index < kFirstSizeFrames ? kWidth : kHeight;
        camera->offer(patternFrame(w, h, index), w, h,
                      static_cast<double>(ky::demo::Pacer::nowNanoseconds()) / 1e6);
    }
    const std::vector<nlohmann::json> buffers = bufferLines(reader, kWaitSeconds);
    ASSERT_TRUE(reader.wait(kWaitSeconds));
    EXPECT_EQ(reader.exitCode(), 0) << "see " << path("reader.log");
    ASSERT_EQ(buffers.size(), static_cast<std::size_t>(kFrames));
    bool turned = false;
    for (std::size_t i = 0; i < buffers.size(); ++i) {
        const nlohmann::json& b = buffers[i];
        SCOPED_TRACE(b.dump());
        const int w = b.value("width", 0), h = b.value("height", 0);
        ASSERT_TRUE((w == kHeight && h == kWidth) || (w == kWidth && h == kHeight));
        EXPECT_EQ(b.value("size", 0), w * h * 3 / 2);
        // Once the new size is negotiated, no frame of the old one comes.
        EXPECT_FALSE(turned && w == kHeight);
        turned = turned || w == kWidth;
        ASSERT_TRUE(b.contains("index"));
        EXPECT_EQ(b["index"].get<std::uint32_t>() < kFirstSizeFrames, w == kHeight);
        if (i > 0) {
            EXPECT_GT(b["index"].get<std::uint32_t>(), buffers[i - 1].value("index", 0u));
        }
    }
    EXPECT_EQ(buffers.front().value("width", 0), kHeight);
    EXPECT_EQ(buffers.back().value("width", 0), kWidth);
}

TEST_F(PipeWireCameraTest, ADaemonThatGoesAwayIsToldAndTheRecordingGoesOn) {
    PipeWireSession session(folder_.path());
    if (session.unavailable()) GTEST_SKIP() << "no PipeWire session here: " << *session.unavailable();
    const std::string appGroup = "group.kypwgone" + std::to_string(::getpid());
    ChildProcess kyHost, broadcast;
    ASSERT_TRUE(kyHost.start(host(appGroup), path("host.log").string())) << kyHost.error();
    ASSERT_TRUE(awaitProgress(kyHost, ready, kWaitSeconds))
        << "ky-host did not start; see " << path("host.log");
    ASSERT_TRUE(broadcast.start(this->broadcast(appGroup, "4"), path("broadcast.log").string()))
        << broadcast.error();
    std::uint64_t framesBefore = 0;
    ASSERT_TRUE(awaitProgress(
        kyHost,
        [&](const nlohmann::json& p) { return (framesBefore = p.value("videoFramesReceived", 0u)) > 0; },
        kWaitSeconds))
        << "no frame came; see " << path("host.log");

    session.stop();
    EXPECT_TRUE(broadcast.wait(kWaitSeconds)) << "see " << path("broadcast.log");
    ASSERT_TRUE(kyHost.wait(kWaitSeconds)) << "see " << path("host.log");
    EXPECT_EQ(kyHost.exitCode(), 0) << "see " << path("host.log");
    EXPECT_NE(fileText(path("host.log")).find("ky-host: the PipeWire camera stopped"), std::string::npos)
        << "see " << path("host.log");
    const nlohmann::json stats =
        ky::demo::readJsonFile(path("out/stats.json").string()).value_or(nlohmann::json::object());
    EXPECT_GT(stats.value("videoFramesReceived", 0u), framesBefore) << stats.dump(2);
    EXPECT_EQ(stats.value("framesMissing", 1u), 0u) << stats.dump(2);
}

TEST_F(PipeWireCameraTest, WithoutADaemonTheFlagIsRefused) {
    // This test's runtime folder has no PipeWire socket.
    ::unsetenv("PIPEWIRE_REMOTE");
    ::unsetenv("PIPEWIRE_RUNTIME_DIR");
    const Finished run = runToEnd(host("group.kypwnone"), path("host.log"), kWaitSeconds);
    EXPECT_EQ(run.exitCode, 2);
    const std::string log = fileText(path("host.log"));
    EXPECT_NE(log.find("ky-host: --pipewire: no PipeWire daemon"), std::string::npos) << log;
}

}  // namespace
