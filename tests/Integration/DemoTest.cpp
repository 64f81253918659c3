// The demo end to end: ky-demo starts the real ky-host and ky-broadcast, which find each other through
// the real notifications and shared settings and stream over loopback; the files they leave are checked
// here with the same readers a user's tools would need (Y4M, WAV, PNG).

#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

#include "common/ChildProcess.h"
#include "common/FramePattern.h"
#include "common/JsonFile.h"
#include "common/Pacer.h"
#include "common/Y4mReader.h"
#include "common/Y4mWriter.h"

namespace {

namespace fs = std::filesystem;
using ky::demo::ChildProcess;
using ky::demo::FramePattern;
using ky::demo::Y4mReader;

constexpr double kRunTimeout = 30;  // seconds; every run here is meant to take a few

// The memory guard measures the whole broadcaster process. A sanitizer's runtime and shadow memory
// alone exceed the guard's limits, so there the guard is shown a reading without them; a release
// build runs exactly as an extension would.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
const std::vector<std::string> kBuildOptions = {"--memory-allowance", "4096"};
#else
const std::vector<std::string> kBuildOptions = {};
#endif

struct DemoRun {
    int exitCode = -1;
    double seconds = 0;
    fs::path out;
    nlohmann::json stats;  // demo-stats.json: {"broadcaster": ..., "host": ...}
    std::string output;    // what ky-demo printed
};

class DemoTest : public ::testing::Test {
protected:
    void SetUp() override {
        static std::atomic<int> counter{0};
        dir_ = fs::temp_directory_path() /
               ("ky-demo-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        fs::create_directories(dir_);
    }
    void TearDown() override {
        if (!HasFailure()) fs::remove_all(dir_);
    }

    DemoRun run(std::vector<std::string> args) {
        DemoRun r;
        r.out = dir_ / "out";
        args.insert(args.begin(), {std::string(KY_DEMO_BIN_DIR) + "/ky-demo", "--out", r.out.string()});
        args.insert(args.end(), kBuildOptions.begin(), kBuildOptions.end());
        ChildProcess demo;
        const std::int64_t start = ky::demo::Pacer::nowNanoseconds();
        EXPECT_TRUE(demo.start(args, (dir_ / "demo.stderr").string())) << demo.error();
        const double until = static_cast<double>(start) / 1e9 + kRunTimeout;
        while (!demo.outputClosed() && static_cast<double>(ky::demo::Pacer::nowNanoseconds()) / 1e9 < until)
            for (const auto& line : demo.readLines(50)) r.output += line + "\n";
        EXPECT_TRUE(
            demo.wait(std::max(0.0, until - static_cast<double>(ky::demo::Pacer::nowNanoseconds()) / 1e9)))
            << "ky-demo did not end in time";
        r.seconds = static_cast<double>(ky::demo::Pacer::nowNanoseconds() - start) / 1e9;
        r.exitCode = demo.exitCode();
        r.stats = ky::demo::readJsonFile((r.out / "demo-stats.json").string()).value_or(nlohmann::json());
        return r;
    }

    std::string describe(const DemoRun& r) const {
        std::string text =
            "ky-demo printed:\n" + r.output + "stats: " + r.stats.dump(2) + "\nlogs in " + r.out.string();
        return text;
    }

    fs::path dir_;
};

// Goertzel power of one frequency over `samples`.
double power(const std::vector<double>& samples, double rate, double hz) {
    const double w = 2 * std::numbers::pi * hz / rate, coefficient = 2 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (double x : samples) {
        const double s0 = x + coefficient * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return s1 * s1 + s2 * s2 - coefficient * s1 * s2;
}

// The strongest frequency between 50 Hz and 5 kHz: a 10 Hz scan, then 0.25 Hz steps around the peak.
double dominantFrequency(const std::vector<double>& samples, double rate) {
    double best = 0, bestPower = -1;
    auto scan = [&](double from, double to, double step) {
        for (double f = from; f <= to; f += step)
            if (double p = power(samples, rate, f); p > bestPower) bestPower = p, best = f;
    };
    scan(50, 5000, 10);
    const double coarse = best;
    scan(coarse - 10, coarse + 10, 0.25);
    return best;
}

struct Wav {
    int rate = 0, channels = 0;
    std::vector<double> left;  // the first channel, -1..1
};

Wav readWav(const fs::path& path) {
    Wav wav;
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f) return wav;
    wav.rate = info.samplerate;
    wav.channels = info.channels;
    std::vector<double> frame(static_cast<std::size_t>(info.channels));
    while (sf_readf_double(f, frame.data(), 1) == 1) wav.left.push_back(frame[0]);
    sf_close(f);
    return wav;
}

std::vector<double> middleSecond(const Wav& wav) {
    const auto n = static_cast<std::size_t>(wav.rate);
    if (wav.left.size() < n) return {};
    const std::size_t from = (wav.left.size() - n) / 2;
    return {wav.left.begin() + static_cast<std::ptrdiff_t>(from),
            wav.left.begin() + static_cast<std::ptrdiff_t>(from + n)};
}

// Width and height from a PNG's header chunk; 0 x 0 when it is not a PNG.
std::pair<int, int> pngSize(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    unsigned char head[24] = {};
    in.read(reinterpret_cast<char*>(head), sizeof head);
    const unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (!in || !std::equal(signature, signature + 8, head)) return {0, 0};
    auto be32 = [&](int at) {
        return (head[at] << 24) | (head[at + 1] << 16) | (head[at + 2] << 8) | head[at + 3];
    };
    return {be32(16), be32(20)};
}

std::vector<std::vector<std::uint8_t>> readY4mFrames(Y4mReader& reader) {
    std::vector<std::vector<std::uint8_t>> frames;
    for (std::vector<std::uint8_t> frame(reader.frameSize());; frames.push_back(frame)) {
        std::span<std::uint8_t> all(frame);
        if (!reader.readFrame(all.first(reader.lumaSize()), all.subspan(reader.lumaSize()))) break;
    }
    return frames;
}

TEST_F(DemoTest, PatternAndTonesArriveWhole) {
    const DemoRun r = run({"--seconds", "2", "--pattern", "320x568", "--tone", "1000", "--mic-tone", "440",
                           "--sample-rate", "48000"});
    ASSERT_EQ(r.exitCode, 0) << describe(r);
    const auto& host = r.stats["host"];
    const auto& broadcaster = r.stats["broadcaster"];

    // Video: the pattern's size (no target), about 30 frames per second, every index in order.
    Y4mReader reader((r.out / "video.y4m").string());
    ASSERT_TRUE(reader.ok()) << reader.error();
    EXPECT_EQ(reader.width(), 320);
    EXPECT_EQ(reader.height(), 568);
    EXPECT_EQ(reader.framesPerSecond(0), 30);
    const auto frames = readY4mFrames(reader);
    EXPECT_TRUE(reader.ok()) << reader.error();
    EXPECT_GE(frames.size(), 40u) << describe(r);
    EXPECT_LE(frames.size(), 62u) << describe(r);
    std::optional<std::uint32_t> previous;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        auto index = FramePattern::decodeIndex(frames[i].data(), 320, 320, 568);
        ASSERT_TRUE(index) << "frame " << i << " carries no index";
        if (previous) {
            ASSERT_EQ(*index, *previous + 1) << "frame " << i;
        }
        previous = index;
    }
    EXPECT_EQ(host["framesReceived"], frames.size());
    EXPECT_EQ(host["framesMissing"], 0);
    EXPECT_EQ(host["framesOutOfOrder"], 0);
    EXPECT_EQ(host["lastIndex"], *previous);

    // The broadcaster offered 60 frames a second and the limiter kept about half.
    const double offered = broadcaster["framesOffered"];
    EXPECT_NEAR(offered, 120, 15) << describe(r);
    EXPECT_NEAR(broadcaster["framesDroppedByFrameRate"].get<double>(), offered / 2, 10) << describe(r);
    EXPECT_GE(broadcaster["framesConverted"].get<std::uint64_t>(), frames.size());
    EXPECT_EQ(broadcaster["framesOffered"].get<std::uint64_t>(),
              broadcaster["framesConverted"].get<std::uint64_t>() +
                  broadcaster["framesDroppedByFrameRate"].get<std::uint64_t>() +
                  broadcaster["framesDroppedByMemoryGuard"].get<std::uint64_t>());

    // Audio: the pulled stream at the sent rate, in real time, the 1 kHz app tone on top and the
    // microphone's 440 Hz mixed in.
    const Wav wav = readWav(r.out / "audio.wav");
    ASSERT_EQ(wav.rate, 48000);
    EXPECT_EQ(wav.channels, 2);
    const double duration = static_cast<double>(wav.left.size()) / wav.rate;
    EXPECT_GT(duration, 1.6) << describe(r);
    EXPECT_LT(duration, 2.3) << describe(r);
    const auto second = middleSecond(wav);
    ASSERT_FALSE(second.empty());
    EXPECT_NEAR(dominantFrequency(second, wav.rate), 1000, 3);
    // The microphone is averaged in only while its samples keep up with the app's: at least a tenth of
    // the app tone's amplitude (a hundredth of its power); without it there is next to nothing at 440 Hz.
    EXPECT_GT(power(second, wav.rate, 440), 0.01 * power(second, wav.rate, 1000))
        << "no microphone in the mix";

    EXPECT_EQ(pngSize(r.out / "last-frame.png"), std::make_pair(320, 568));
    EXPECT_EQ(host["events"], nlohmann::json({"started", "finished"}));
}

TEST_F(DemoTest, HostStopsTheBroadcast) {
    const DemoRun r = run({"--seconds", "20", "--stop-after", "1", "--pattern", "160x284", "--no-mic"});
    ASSERT_EQ(r.exitCode, 0) << describe(r);
    const auto& host = r.stats["host"];
    const auto& broadcaster = r.stats["broadcaster"];
    EXPECT_TRUE(host["stopRequested"].get<bool>());
    EXPECT_EQ(host["endedBy"], "finished");
    ASSERT_FALSE(host["events"].empty());
    EXPECT_EQ(host["events"][0], "started");
    EXPECT_EQ(host["events"].back(), "finished");
    EXPECT_TRUE(broadcaster["stoppedByHost"].get<bool>()) << describe(r);
    EXPECT_NE(broadcaster["finishReason"].get<std::string>().find("屏幕共享已结束。"), std::string::npos);
    // Well before the 20 s it was started for.
    EXPECT_LT(broadcaster["seconds"].get<double>(), 5);
    EXPECT_LT(r.seconds, 10);
    EXPECT_GT(host["framesReceived"].get<int>(), 0);
    EXPECT_EQ(host["framesMissing"], 0);
}

TEST_F(DemoTest, FilesInAreFramesAndToneOut) {
    // Three distinct frames of a 4:2:0 file at 20 frames per second, and a 24-bit mono WAV at 32 kHz.
    const int w = 96, h = 130;
    const fs::path y4m = dir_ / "in.y4m", wavPath = dir_ / "in.wav";
    std::vector<std::vector<std::uint8_t>> input;
    {
        ky::demo::Y4mWriter writer(y4m.string(), w, h, 20, 1);
        for (int f = 0; f < 3; ++f) {
            auto& frame = input.emplace_back(writer.frameSize());
            for (std::size_t i = 0; i < frame.size(); ++i)
                frame[i] = static_cast<std::uint8_t>(16 + (i * (f + 3)) % 200);
            ASSERT_TRUE(writer.writeFrame(frame.data(), frame.size()));
        }
        ASSERT_TRUE(writer.close());
    }
    {
        SF_INFO info{};
        info.samplerate = 32000;
        info.channels = 1;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_24;
        SNDFILE* f = sf_open(wavPath.c_str(), SFM_WRITE, &info);
        ASSERT_NE(f, nullptr);
        std::vector<double> tone(32000);
        for (std::size_t i = 0; i < tone.size(); ++i)
            tone[i] = 0.5 * std::sin(2 * std::numbers::pi * 1000 * i / 32000.0);
        ASSERT_EQ(sf_writef_double(f, tone.data(), 32000), 32000);
        sf_close(f);
    }
    const DemoRun r = run({"--seconds", "2", "--video", y4m.string(), "--app-audio", wavPath.string(),
                           "--no-mic", "--sample-rate", "48000"});
    ASSERT_EQ(r.exitCode, 0) << describe(r);

    // Unscaled, the conversion is lossless: each frame that arrived is one of the file's, unchanged.
    Y4mReader reader((r.out / "video.y4m").string());
    ASSERT_TRUE(reader.ok()) << reader.error();
    EXPECT_EQ(reader.width(), 96);
    EXPECT_EQ(reader.height(), 130);
    const auto frames = readY4mFrames(reader);
    EXPECT_GE(frames.size(), 20u) << describe(r);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const bool known =
            std::any_of(input.begin(), input.end(), [&](const auto& in) { return in == frames[i]; });
        EXPECT_TRUE(known) << "frame " << i << " is none of the file's";
    }
    EXPECT_EQ(r.stats["host"]["framesWithoutIndex"], frames.size());

    const Wav wav = readWav(r.out / "audio.wav");
    ASSERT_EQ(wav.rate, 48000);
    const auto second = middleSecond(wav);
    ASSERT_FALSE(second.empty()) << describe(r);
    EXPECT_NEAR(dominantFrequency(second, wav.rate), 1000, 3);
}

}  // namespace
