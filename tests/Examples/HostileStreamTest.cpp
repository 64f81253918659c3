// ky-host's files on odd input, from a client that follows the handshake and then sends what no real
// broadcaster would: audio formats changing mid-stream, a format no WAV holds, frames changing size on
// every message. The real ky-host, a real socket; the files it leaves are read back with libsndfile.

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "DemoPrograms.h"
#include "HostileBroadcaster.h"
#include "Support/WavFile.h"
#include "common/JsonFile.h"

namespace {

using namespace ky::demo::test;
using ky::demo::Pacer;
using ky::tools::ChildProcess;

const auto* const kRuntime = ::testing::AddGlobalTestEnvironment(new PrivateRuntime);

using ky::test::readWavFile;
using ky::test::WavFile;

// 10 ms of a tone, every channel the same, 16-bit little-endian.
std::string toneBlock(int rate, int channels, double hz, std::uint64_t blockIndex) {
    const int frames = rate / 100;
    std::string bytes;
    for (int i = 0; i < frames; ++i) {
        const double t = static_cast<double>(blockIndex * static_cast<std::uint64_t>(frames) + i) / rate;
        const auto s = static_cast<std::int16_t>(8000 * std::sin(2 * std::numbers::pi * hz * t));
        for (int c = 0; c < channels; ++c) bytes.append(reinterpret_cast<const char*>(&s), 2);
    }
    return bytes;
}

class HostileStreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        appGroup_ = "group.kyhostile." + std::to_string(::getpid());
        ASSERT_TRUE(host_.start({demoProgram("ky-host"), "--out", out().string(), "--app-group", appGroup_,
                                 "--progress", "--seconds", "30"},
                                (folder_.path() / "host.log").string()))
            << host_.error();
        bool ready = false;
        for (const double until = nowSeconds() + 10; !ready && host_.running() && nowSeconds() < until;)
            for (const auto& line : host_.readLines(50)) ready |= line.find("\"ready\"") != std::string::npos;
        ASSERT_TRUE(ready) << "ky-host did not come up";
        ASSERT_TRUE(client_.connect(appGroup_, 10)) << "no host answered the started notification";
    }

    // 10 ms blocks of a tone at real-time pace, as a broadcaster sends them.
    void sendTone(int rate, int channels, double hz, double seconds) {
        Pacer pacer(0.010);
        for (std::uint64_t n = 0; n < static_cast<std::uint64_t>(seconds * 100); ++n, pacer.wait())
            ASSERT_TRUE(client_.send(HostileBroadcaster::audioHeader(rate, channels),
                                     toneBlock(rate, channels, hz, n)));
    }

    // Ends the broadcast; ky-host's exit code and its stats.
    nlohmann::json finish() {
        client_.finish();
        EXPECT_TRUE(host_.wait(20)) << "ky-host did not end on the finished notification";
        EXPECT_EQ(host_.exitCode(), 0) << "see " << (folder_.path() / "host.log");
        return ky::demo::readJsonFile((out() / "stats.json").string()).value_or(nlohmann::json::object());
    }

    fs::path out() const { return folder_.path() / "out"; }

    TestFolder folder_;
    std::string appGroup_;
    ChildProcess host_;
    HostileBroadcaster client_;
};

std::size_t audibleFrames(const WavFile& wav) {
    std::size_t n = 0;
    for (std::size_t i = 0; i + static_cast<std::size_t>(wav.channels) <= wav.samples.size();
         i += wav.channels)
        n += wav.samples[i] != 0;
    return n;
}

TEST_F(HostileStreamTest, AFormatChangeStartsTheNextWav) {
    sendTone(8000, 1, 440, 0.5);
    sendTone(44100, 2, 1000, 0.5);
    const nlohmann::json stats = finish();
    EXPECT_EQ(stats["audioFiles"], nlohmann::json({"audio.wav", "audio-2.wav"})) << stats.dump(2);
    EXPECT_EQ(stats["audioFormatChanges"], 1);

    const WavFile first = readWavFile(out() / "audio.wav"), second = readWavFile(out() / "audio-2.wav");
    EXPECT_EQ(first.rate, 8000);
    EXPECT_EQ(first.channels, 1);
    EXPECT_EQ(second.rate, 44100);
    EXPECT_EQ(second.channels, 2);
    // Each file holds its part of the stream: most of what was sent at its rate (the host drops what is
    // in its store at a change, and a playout buffer's worth stays unpulled).
    EXPECT_GT(audibleFrames(first), 8000 * 0.3);
    EXPECT_GT(audibleFrames(second), 44100 * 0.3);
    // Read with the stream's layout: both channels carry the same tone, frame for frame.
    for (std::size_t i = 0; i + 1 < second.samples.size(); i += 2)
        ASSERT_EQ(second.samples[i], second.samples[i + 1]) << "frame " << i / 2;
}

TEST_F(HostileStreamTest, ABlockNoWavHoldsIsSkippedAndCounted) {
    sendTone(48000, 2, 1000, 0.4);
    ASSERT_TRUE(client_.send(HostileBroadcaster::audioHeader(2147483647, 1000), std::string(4000, '\x11')));
    // Long enough for the host's pulls to meet the odd format before the stream goes on.
    Pacer::sleepUntil(Pacer::nowNanoseconds() + 300'000'000);
    sendTone(48000, 2, 1000, 0.4);
    const nlohmann::json stats = finish();
    EXPECT_EQ(stats["audioFormatsSkipped"], 1) << stats.dump(2);
    EXPECT_EQ(stats["audioFiles"], nlohmann::json({"audio.wav"}));
    EXPECT_FALSE(stats["audioWriteFailed"].get<bool>());
    const WavFile wav = readWavFile(out() / "audio.wav");
    EXPECT_EQ(wav.rate, 48000);
    EXPECT_EQ(wav.channels, 2);
    // Both parts of the tone, and silence in between: the file kept real time.
    EXPECT_GT(audibleFrames(wav), 48000 * 0.6);
    EXPECT_NEAR(static_cast<double>(wav.samples.size()) / 2 / 48000,
                stats["audioSecondsWritten"].get<double>(), 0.001);
    EXPECT_GT(stats["audioSecondsWritten"].get<double>(), 1.0);
}

TEST_F(HostileStreamTest, FramesChangingSizeMakeAtMostTheBoundOfFiles) {
    constexpr int kFrames = 100;
    constexpr std::size_t kBound = 16;  // VideoRecorder::kMaxFiles
    for (int n = 0; n < kFrames; ++n) {
        const int width = n % 2 ? 4 : 2;
        ASSERT_TRUE(
            client_.send(HostileBroadcaster::videoHeader(width, 2),
                         std::string(static_cast<std::size_t>(width * 2 * 3 / 2), static_cast<char>(n))));
    }
    const nlohmann::json stats = finish();
    ASSERT_EQ(stats["videoFramesReceived"], kFrames) << stats.dump(2);
    ASSERT_EQ(stats["videoFiles"].size(), kBound);
    for (std::size_t i = 0; i < kBound; ++i) {
        const std::string name = i == 0 ? "video.y4m" : "video-" + std::to_string(i + 1) + ".y4m";
        EXPECT_EQ(stats["videoFiles"][i], name);
        EXPECT_TRUE(fs::exists(out() / name)) << name;
    }
    EXPECT_FALSE(fs::exists(out() / ("video-" + std::to_string(kBound + 1) + ".y4m")));
    // The last file is 4x2: the 4x2 frames after the bound go on into it; each change to 2x2 is counted.
    EXPECT_EQ(stats["videoSizeChangesNotWritten"], (kFrames - kBound) / 2);
    EXPECT_EQ(stats["framesNotWritten"], (kFrames - kBound) / 2);
    const auto lastFileBytes = fs::file_size(out() / "video-16.y4m");
    const auto frameBytes = 6 + 12;  // "FRAME\n" and a 4x2 frame
    EXPECT_EQ((lastFileBytes - fs::file_size(out() / "video-14.y4m")) / frameBytes, (kFrames - kBound) / 2);
}

}  // namespace
