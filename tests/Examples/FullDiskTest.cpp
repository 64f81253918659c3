// ky-host writing to a disk that fills up, fed by the real ky-broadcast: it says so while the broadcast
// goes on, leaves whole files (a Y4M of whole frames, a WAV whose header counts its frames) and no
// temporary file, names the error in stats.json and exits with 3; ky-demo passes the message on.

#include <gtest/gtest.h>
#include <sndfile.h>

#include <fstream>
#include <iterator>

#include "DemoPrograms.h"
#include "SmallDisk.h"
#include "Support/WavFile.h"
#include "common/JsonFile.h"
#include "common/Y4mReader.h"

namespace {

using namespace ky::demo::test;
using ky::tools::ChildProcess;

const auto* const kRuntime = ::testing::AddGlobalTestEnvironment(new PrivateRuntime);

// 720 x 1280 frames at 5 a second onto a disk of three and a half: the fourth fills it half way, so
// cutting it off frees room enough for stats.json, and the audio written by then (some 35 KB a frame)
// takes little of that half.
const std::vector<std::string> kStream = {"--pattern", "720x1280", "--frame-rate", "5", "--seconds", "5"};
constexpr std::size_t kFrameBytes = 720 * 1280 * 3 / 2 + 6;  // with its "FRAME\n"
constexpr std::size_t kDiskBytes = kFrameBytes * 7 / 2;
constexpr double kRunTimeout = 40;

const std::string kNoSpace = "No space left on device";

std::string readText(const fs::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class FullDiskTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!SmallDisk::canMount()) GTEST_SKIP() << "mounting a tmpfs needs root";
        ASSERT_TRUE(disk_.mounted()) << disk_.error();
    }

    fs::path out() const { return disk_.path() / "out"; }
    std::string log(const char* name) const { return (folder_.path() / name).string(); }

    TestFolder folder_;  // the logs, off the small disk
    SmallDisk disk_{kDiskBytes};
};

TEST_F(FullDiskTest, HostSaysSoAtOnceAndLeavesWholeFiles) {
    const std::string group = "group.kyfull." + std::to_string(::getpid());
    ChildProcess host;
    ASSERT_TRUE(host.start({demoProgram("ky-host"), "--out", out().string(), "--app-group", group,
                            "--progress", "--seconds", "60"},
                           log("host.log")))
        << host.error();
    bool ready = false;
    for (const double until = nowSeconds() + 10; !ready && host.running() && nowSeconds() < until;)
        for (const auto& line : host.readLines(50)) ready |= line.find("\"ready\"") != std::string::npos;
    ASSERT_TRUE(ready) << readText(log("host.log"));
    std::vector<std::string> broadcastArgs = {demoProgram("ky-broadcast"), "--app-group", group};
    broadcastArgs.insert(broadcastArgs.end(), kStream.begin(), kStream.end());
    broadcastArgs.insert(broadcastArgs.end(), kBuildOptions.begin(), kBuildOptions.end());
    ChildProcess broadcaster;
    ASSERT_TRUE(broadcaster.start(broadcastArgs, log("broadcast.log"))) << broadcaster.error();

    // ky-host's live line names the first write error while both programs still run, and its stderr
    // already said so.
    nlohmann::json reported = nlohmann::json::array();
    for (const double until = nowSeconds() + kRunTimeout;
         reported.empty() && host.running() && nowSeconds() < until;)
        for (const auto& line : host.readLines(50)) {
            const nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
            if (j.is_object() && j.value("event", "") == "progress")
                reported = j.value("writeErrors", nlohmann::json::array());
        }
    ASSERT_FALSE(reported.empty()) << "no write error reported\n" << readText(log("host.log"));
    EXPECT_TRUE(broadcaster.running()) << "reported only after the broadcast";
    EXPECT_TRUE(host.running());
    EXPECT_EQ(reported[0]["error"], kNoSpace);
    const std::string file = reported[0]["file"];
    EXPECT_NE(
        readText(log("host.log")).find("ky-host: cannot write " + (out() / file).string() + ": " + kNoSpace),
        std::string::npos)
        << readText(log("host.log"));

    EXPECT_TRUE(broadcaster.wait(kRunTimeout)) << "ky-broadcast did not end";
    for (const double until = nowSeconds() + kRunTimeout; !host.outputClosed() && nowSeconds() < until;)
        host.readLines(50);
    ASSERT_TRUE(host.wait(5)) << "ky-host did not end on the finished notification";
    EXPECT_EQ(host.exitCode(), 3) << readText(log("host.log"));
    for (const auto& entry : fs::directory_iterator(out()))
        EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
    const auto stats = ky::demo::readJsonFile((out() / "stats.json").string());
    ASSERT_TRUE(stats) << "no stats.json\n" << readText(log("host.log"));
    EXPECT_EQ((*stats)["writeErrors"][0], reported[0]) << stats->dump(2);

    // The Y4M: its header and whole frames, every one read back; the frames after the failure counted.
    const fs::path y4m = out() / "video.y4m";
    std::string header;
    std::getline(std::ifstream(y4m), header);
    const std::size_t y4mBytes = fs::file_size(y4m), headerBytes = header.size() + 1;
    EXPECT_EQ((y4mBytes - headerBytes) % kFrameBytes, 0u) << "a partial frame: " << y4mBytes << " bytes";
    ky::demo::Y4mReader reader(y4m.string());
    ASSERT_TRUE(reader.ok()) << reader.error();
    std::vector<std::uint8_t> frame(reader.frameSize());
    std::span<std::uint8_t> all(frame);
    std::uint64_t frames = 0;
    while (frames < 100 && reader.readFrame(all.first(reader.lumaSize()), all.subspan(reader.lumaSize())))
        ++frames;
    EXPECT_TRUE(reader.ok()) << reader.error();
    EXPECT_EQ(headerBytes + frames * kFrameBytes, y4mBytes);
    EXPECT_GT((*stats)["framesNotWritten"].get<std::uint64_t>(), 0u) << stats->dump(2);
    EXPECT_EQ(frames + (*stats)["framesNotWritten"].get<std::uint64_t>(),
              (*stats)["videoFramesReceived"].get<std::uint64_t>())
        << stats->dump(2);

    // The WAV: its header counts exactly the frames in it, and libsndfile reads them all.
    const fs::path wavPath = out() / "audio.wav";
    const ky::test::WavLayout layout = ky::test::readWavLayout(wavPath);
    EXPECT_EQ(layout.riffSize + 8, layout.fileSize);
    EXPECT_EQ(layout.dataOffset + layout.dataSize, layout.fileSize);
    const ky::test::WavFile wav = ky::test::readWavFile(wavPath);
    ASSERT_GT(wav.channels, 0) << "libsndfile cannot read " << wavPath;
    EXPECT_EQ(wav.samples.size() * 2, layout.dataSize);
    EXPECT_NEAR(static_cast<double>(wav.samples.size()) / wav.channels / wav.rate,
                (*stats)["audioSecondsWritten"].get<double>(), 1e-6);
    EXPECT_GT(wav.samples.size(), 0u);
    EXPECT_GT((*stats)["audioSecondsNotWritten"].get<double>(), 0.0) << stats->dump(2);
}

TEST_F(FullDiskTest, DemoPassesTheHostsMessageOnAtOnce) {
    std::vector<std::string> args = {demoProgram("ky-demo"), "--out", out().string(), "--target", "0x0"};
    args.insert(args.end(), kStream.begin(), kStream.end());
    args.insert(args.end(), kBuildOptions.begin(), kBuildOptions.end());
    ChildProcess demo;
    ASSERT_TRUE(demo.start(args, log("demo.stderr"))) << demo.error();
    const std::string told = "ky-demo: ky-host cannot write " + out().string() + "/";
    bool toldWhileRunning = false;
    for (const double until = nowSeconds() + kRunTimeout;
         !toldWhileRunning && demo.running() && nowSeconds() < until;) {
        demo.readLines(50);
        toldWhileRunning = readText(log("demo.stderr")).find(told) != std::string::npos && demo.running();
    }
    EXPECT_TRUE(toldWhileRunning) << readText(log("demo.stderr"));
    for (const double until = nowSeconds() + kRunTimeout; !demo.outputClosed() && nowSeconds() < until;)
        demo.readLines(50);
    ASSERT_TRUE(demo.wait(5)) << "ky-demo did not end";
    EXPECT_EQ(demo.exitCode(), 1);
    const std::string stderrText = readText(log("demo.stderr"));
    EXPECT_NE(stderrText.find(": " + kNoSpace + "\n"), std::string::npos) << stderrText;
    EXPECT_NE(stderrText.find("ky-demo: FAILED: ky-host exited with 3"), std::string::npos) << stderrText;
    EXPECT_NE(stderrText.find("ky-demo: FAILED: ky-host's files end at a write error"), std::string::npos)
        << stderrText;
}

}  // namespace
