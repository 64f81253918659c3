// ky-host's PipeWire camera with a real PipeWire session of the test's own: the node it publishes, a
// GStreamer pipeline that takes it as a camera from before the broadcast (so the node renegotiates
// from its first size to the frames' own) and the pattern frames that pipeline writes, in order; and
// ky-host without a daemon.

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <vector>

#include "Examples/DemoPrograms.h"
#include "PipeWireSession.h"
#include "Support/Eventually.h"
#include "common/FramePattern.h"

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

    TestFolder folder_;
};

// Reads `child`'s stdout until a line holds `text`, `seconds` at the most.
bool awaitLine(ChildProcess& child, const std::string& text, double seconds) {
    for (const double until = nowSeconds() + seconds; !child.outputClosed() && nowSeconds() < until;)
        for (const auto& line : child.readLines(50))
            if (line.find(text) != std::string::npos) return true;
    return false;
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
    ASSERT_TRUE(awaitLine(kyHost, "\"ready\"", kWaitSeconds))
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
    std::vector<std::string> broadcastArgs = {demoProgram("ky-broadcast"),
                                              "--app-group",
                                              appGroup,
                                              "--target",
                                              std::to_string(kWidth) + "x" + std::to_string(kHeight),
                                              "--no-audio",
                                              "--seconds",
                                              "10"};
    broadcastArgs.insert(broadcastArgs.end(), kBuildOptions.begin(), kBuildOptions.end());
    ASSERT_TRUE(broadcast.start(broadcastArgs, path("broadcast.log").string())) << broadcast.error();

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

TEST_F(PipeWireCameraTest, WithoutADaemonTheFlagIsRefused) {
    // This test's runtime folder has no PipeWire socket.
    ::unsetenv("PIPEWIRE_REMOTE");
    ::unsetenv("PIPEWIRE_RUNTIME_DIR");
    const Finished run = runToEnd(host("group.kypwnone"), path("host.log"), kWaitSeconds);
    EXPECT_EQ(run.exitCode, 2);
    std::ifstream log(path("host.log"));
    const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("ky-host: --pipewire: no PipeWire daemon"), std::string::npos) << text;
}

}  // namespace
