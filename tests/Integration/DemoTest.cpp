// The demo end to end: ky-demo starts the real ky-host and ky-broadcast, which find each other through
// the real notifications and shared settings and stream over loopback TCP or shared memory; the files they
// leave are checked here with the same readers a user's tools would need (Y4M, WAV, PNG).

#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <span>
#include <string>
#include <vector>

#include "Support/WavFile.h"
#include "TransportTable.h"
#include "common/FramePattern.h"
#include "common/JsonFile.h"
#include "common/Pacer.h"
#include "common/Y4mReader.h"
#include "common/Y4mWriter.h"
#include "tools/ChildProcess.h"

namespace {

namespace fs = std::filesystem;
using ky::demo::FramePattern;
using ky::demo::Y4mReader;
using ky::tools::ChildProcess;

constexpr double kRunTimeout = 30;  // seconds; every run here is meant to take a few

// The memory guard measures the whole broadcaster process. A sanitizer's runtime and shadow memory
// alone exceed the guard's limits, so there the guard is shown a reading without them; a release
// build runs exactly as an extension would. The handshake before the stream (the host answers after
// writing the shared settings, which a loaded machine can delay by a second or more) takes a part of
// every run, so the runs are long enough to stream for some seconds even then, the slower sanitizer
// builds' longer; every bound below is taken from what actually streamed.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
const std::vector<std::string> kBuildOptions = {"--memory-allowance", "4096"};
const std::string kSeconds = "6";
#else
const std::vector<std::string> kBuildOptions = {};
const std::string kSeconds = "4";
#endif
constexpr double kFrameRate = 30;  // the limiter's default

struct DemoRun {
    int exitCode = -1;
    fs::path out;
    nlohmann::json stats;  // demo-stats.json: {"broadcaster": ..., "host": ...}
    std::string output;    // what ky-demo printed
};

std::string describe(const DemoRun& r) {
    return "ky-demo printed:\n" + r.output + "stats: " + r.stats.dump(2) + "\nlogs in " + r.out.string();
}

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
        r.exitCode = demo.exitCode();
        r.stats = ky::demo::readJsonFile((r.out / "demo-stats.json").string()).value_or(nlohmann::json());
        return r;
    }

    fs::path dir_;
};

// A time of one side's stats ("times", on the media clock both processes share); NaN when missing, so
// that every comparison with it fails.
double at(const nlohmann::json& side, const char* key) {
    const nlohmann::json& t = side.value("times", nlohmann::json::object());
    return t.contains(key) && t[key].is_number() ? t[key].get<double>() : std::nan("");
}

// How long frames could flow: from the broadcaster's connection to its sources' end.
double streamingSeconds(const nlohmann::json& broadcaster) {
    return at(broadcaster, "sourcesStopped") - at(broadcaster, "connected");
}

// A count of one side's stats; one that is missing throws, which fails the test.
std::uint64_t count(const nlohmann::json& side, const char* key) {
    return side.at(key).get<std::uint64_t>();
}

// Every message the broadcaster wrote arrived, each one received once: all it queued on its connection
// but the writes that its finish cut off (the finish drops the connection at once, as an extension's end
// does, and the broadcaster's statistics count those writes as failures).
void expectEveryWrittenMessageArrived(const DemoRun& r, std::size_t framesInFile) {
    const auto& host = r.stats["host"];
    const auto& broadcaster = r.stats["broadcaster"];
    EXPECT_EQ(count(host, "videoFramesReceived"), framesInFile) << describe(r);
    EXPECT_LE(count(host, "videoFramesReceived"), count(broadcaster, "videoMessagesWritten")) << describe(r);
    EXPECT_LE(count(host, "audioBlocksReceived"), count(broadcaster, "audioMessagesWritten")) << describe(r);
    EXPECT_GE(count(host, "videoFramesReceived") + count(host, "audioBlocksReceived") +
                  count(broadcaster, "writeFailures"),
              count(broadcaster, "videoMessagesWritten") + count(broadcaster, "audioMessagesWritten"))
        << "messages written went missing\n"
        << describe(r);
}

// Goertzel power of one frequency over `samples`.
double power(std::span<const double> samples, double rate, double hz) {
    const double w = 2 * std::numbers::pi * hz / rate, coefficient = 2 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (double x : samples) {
        const double s0 = x + coefficient * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return s1 * s1 + s2 * s2 - coefficient * s1 * s2;
}

using Pieces = std::vector<std::span<const double>>;

// The power of one frequency added up over pieces of a tone, each piece on its own: a tone whose phase
// jumps between pieces still counts whole.
double power(const Pieces& pieces, double rate, double hz) {
    double sum = 0;
    for (const auto& piece : pieces) sum += power(piece, rate, hz);
    return sum;
}

// The strongest frequency between 50 Hz and 5 kHz: a 10 Hz scan, then 0.25 Hz steps around the peak.
double dominantFrequency(const Pieces& pieces, double rate) {
    double best = 0, bestPower = -1;
    auto scan = [&](double from, double to, double step) {
        for (double f = from; f <= to; f += step)
            if (double p = power(pieces, rate, f); p > bestPower) bestPower = p, best = f;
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
    const ky::test::WavFile file = ky::test::readWavFile(path);
    Wav wav{file.rate, file.channels, {}};
    for (std::size_t i = 0; file.channels > 0 && i < file.samples.size();
         i += static_cast<std::size_t>(file.channels))
        wav.left.push_back(file.samples[i] / 32768.0);
    return wav;
}

// Up to two seconds of the WAV's first channel in 40 ms pieces, each within pulls that came back whole.
// A short pull ends in silence (before the first audio, after the last, and wherever the host's reading
// lagged behind on a loaded machine), and the tone goes on after it with another phase; two samples of a
// tone in a row are never both 0. A 40 ms piece tells a tone 500 Hz away from another with less than
// 1/1000 of its power leaking over, and the microphone's phase jumps (its samples are mixed in as they
// come, which on a loaded machine is not evenly) cost only the pieces they fall in.
Pieces wholePieces(const Wav& wav) {
    const auto pull = static_cast<std::size_t>(wav.rate / 100), piece = pull * 4;
    const std::span<const double> all(wav.left);
    Pieces pieces;
    for (std::size_t at = 0, start = 0; at + pull <= all.size() && pieces.size() < 50; at += pull) {
        if (all[at + pull - 1] == 0 && all[at + pull - 2] == 0) {
            start = at + pull;
        } else if (at + pull - start >= piece) {
            pieces.push_back(all.subspan(start, piece));
            start += piece;
        }
    }
    return pieces;
}

// The WAV keeps real time: as long as the host pulled, from about the first frame's arrival (audio and
// video come over one socket, so a host that reads late gets both late) to past the sources' end.
void expectRealTimeAudio(const Wav& wav, const DemoRun& r) {
    const auto& host = r.stats["host"];
    const double duration = static_cast<double>(wav.left.size()) / wav.rate;
    EXPECT_NEAR(duration, at(host, "ended") - at(host, "audioStarted"), 0.03)
        << "the file is not as long as the host pulled\n"
        << describe(r);
    // A playout buffer after the first audio, which comes with the first frame.
    EXPECT_LT(at(host, "audioStarted") - at(host, "firstFrame"), 0.5) << describe(r);
    EXPECT_GT(at(host, "ended"), at(r.stats["broadcaster"], "sourcesStopped")) << describe(r);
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

class DemoOverEitherTransport : public DemoTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(DemoOverEitherTransport, PatternAndTonesArriveWhole) {
    // Small, so that a slow host keeps up with the stream.
    const int w = 160, h = 284;
    const DemoRun r =
        run({"--seconds", kSeconds, "--pattern", std::to_string(w) + "x" + std::to_string(h), "--tone",
             "1000", "--mic-tone", "440", "--sample-rate", "48000", "--transport", GetParam()});
    ASSERT_EQ(r.exitCode, 0) << describe(r);
    const auto& host = r.stats["host"];
    const auto& broadcaster = r.stats["broadcaster"];
    // Over the transport asked for, every frame of it.
    EXPECT_EQ(r.stats["transport"], GetParam()) << describe(r);
    EXPECT_EQ(count(host, "sharedMemoryVideoFramesReceived"),
              std::string(GetParam()) == "shm" ? count(host, "videoFramesReceived") : 0u)
        << describe(r);
    const double streaming = streamingSeconds(broadcaster);
    ASSERT_GT(streaming, 1.5) << "the handshake left too little of the run\n" << describe(r);

    // Video: the pattern's size (no target), every index in order, none missing from the first that
    // arrived to the last one converted.
    Y4mReader reader((r.out / "video.y4m").string());
    ASSERT_TRUE(reader.ok()) << reader.error();
    EXPECT_EQ(reader.width(), w);
    EXPECT_EQ(reader.height(), h);
    EXPECT_EQ(reader.framesPerSecond(0), 30);
    const auto frames = readY4mFrames(reader);
    EXPECT_TRUE(reader.ok()) << reader.error();
    ASSERT_FALSE(frames.empty()) << describe(r);
    std::optional<std::uint32_t> previous;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        auto index = FramePattern::decodeIndex(frames[i].data(), w, w, h);
        ASSERT_TRUE(index) << "frame " << i << " carries no index";
        if (previous) {
            ASSERT_EQ(*index, *previous + 1) << "frame " << i;
        }
        previous = index;
    }
    EXPECT_EQ(host["framesMissing"], 0);
    EXPECT_EQ(host["framesOutOfOrder"], 0);
    EXPECT_EQ(host["lastIndex"], *previous);
    // Each frame converted was written; those after the last one that arrived are the writes the finish
    // cut off.
    const std::uint64_t converted = count(broadcaster, "framesConverted");
    EXPECT_EQ(count(broadcaster, "videoMessagesWritten"), converted) << describe(r);
    EXPECT_LE(*previous + 1, converted) << describe(r);
    EXPECT_LE(converted - (*previous + 1), count(broadcaster, "writeFailures"))
        << "the last frames were lost\n"
        << describe(r);
    expectEveryWrittenMessageArrived(r, frames.size());
    // About the frame rate while streaming: never above it (frames written before the connection came
    // up wait for it, from the last moment the broadcaster was seen unconnected on), and not far below.
    const double dialing = at(broadcaster, "sourcesStopped") - at(broadcaster, "lastSeenUnconnected");
    EXPECT_LE(static_cast<double>(frames.size()), kFrameRate * dialing + 2) << describe(r);
    EXPECT_GE(static_cast<double>(frames.size()), kFrameRate / 3 * streaming) << describe(r);

    // The broadcaster offered 60 frames a second and the limiter kept about half: never more than its
    // rate, and a late source thread can only make it keep more of them.
    // Of those it let through, it converted those that found the connection there.
    const std::uint64_t offered = count(broadcaster, "framesOffered");
    const std::uint64_t passed = offered - count(broadcaster, "framesDroppedByFrameRate") -
                                 count(broadcaster, "framesDroppedByMemoryGuard");
    const double sending = at(broadcaster, "sourcesStopped") - at(broadcaster, "started");
    EXPECT_LE(static_cast<double>(offered), 60 * sending + 2) << describe(r);
    EXPECT_LE(static_cast<double>(passed), kFrameRate * sending + 2) << describe(r);
    EXPECT_GE(static_cast<double>(passed), 0.4 * static_cast<double>(offered)) << describe(r);
    EXPECT_EQ(offered, count(broadcaster, "framesConverted") +
                           count(broadcaster, "framesDroppedByFrameRate") +
                           count(broadcaster, "framesDroppedByMemoryGuard") +
                           count(broadcaster, "framesDroppedUnconnected"))
        << describe(r);

    // Audio: the pulled stream at the sent rate, in real time, the 1 kHz app tone on top and the
    // microphone's 440 Hz mixed in.
    const Wav wav = readWav(r.out / "audio.wav");
    ASSERT_EQ(wav.rate, 48000);
    EXPECT_EQ(wav.channels, 2);
    expectRealTimeAudio(wav, r);
    const Pieces tone = wholePieces(wav);
    ASSERT_GE(tone.size(), 12u) << describe(r);
    EXPECT_NEAR(dominantFrequency(tone, wav.rate), 1000, 3);
    // The microphone is averaged in as far as its samples keep up with the app's: at least a tenth of
    // the app tone's amplitude (a hundredth of its power); without it there is next to nothing at 440 Hz.
    EXPECT_GT(power(tone, wav.rate, 440), 0.01 * power(tone, wav.rate, 1000)) << "no microphone in the mix";

    EXPECT_EQ(pngSize(r.out / "last-frame.png"), std::make_pair(w, h));
    EXPECT_EQ(host["events"], nlohmann::json({"started", "finished"}));
}

INSTANTIATE_TEST_SUITE_P(Transports, DemoOverEitherTransport, ky::test::kEitherTransport,
                         ky::test::transportName);

TEST_F(DemoTest, SendsTheSizeRtcAppsSendByDefault) {
    // The full-size pattern (1170 x 2532) at a low rate, so the files stay small.
    const DemoRun r = run({"--seconds", "2", "--frame-rate", "5", "--no-audio"});
    ASSERT_EQ(r.exitCode, 0) << describe(r);
    ASSERT_GT(count(r.stats["host"], "videoFramesReceived"), 0u) << describe(r);
    EXPECT_EQ(r.stats["host"]["lastFrame"]["width"], 720);
    EXPECT_EQ(r.stats["host"]["lastFrame"]["height"], 1280);
    EXPECT_EQ(r.stats["broadcaster"]["frameSize"]["width"], 1170) << "the screen itself stays full size";
}

struct TransportRun {
    const char* flag;     // --transport's value
    const char* carried;  // what the summary and the stats name
};

void PrintTo(const TransportRun& run, std::ostream* out) {
    *out << run.flag;
}

class DemoTransport : public DemoTest, public ::testing::WithParamInterface<TransportRun> {};

TEST_P(DemoTransport, IsPassedToBothProgramsAndNamedInTheSummary) {
    const DemoRun r = run({"--seconds", "2", "--pattern", "160x284", "--transport", GetParam().flag});
    ASSERT_EQ(r.exitCode, 0) << describe(r);
    EXPECT_EQ(r.stats["transport"], GetParam().carried) << describe(r);
    EXPECT_EQ(r.stats["broadcaster"]["transport"], GetParam().carried) << describe(r);
    EXPECT_NE(
        r.output.find(std::string("transport: ") + GetParam().carried + " (" + GetParam().flag + " asked"),
        std::string::npos)
        << describe(r);
    const bool shared = std::string(GetParam().carried) == "shm";
    EXPECT_EQ(count(r.stats["host"], "sharedMemoryVideoFramesReceived") ==
                  count(r.stats["host"], "videoFramesReceived"),
              shared)
        << describe(r);
    EXPECT_EQ(count(r.stats["host"], "sharedMemoryConnectionsAdmitted"), shared ? 1u : 0u) << describe(r);
    EXPECT_EQ(count(r.stats["host"], "framesMissing"), 0u) << describe(r);
}

INSTANTIATE_TEST_SUITE_P(Flags, DemoTransport,
                         ::testing::Values(TransportRun{"tcp", "tcp"}, TransportRun{"shm", "shm"},
                                           TransportRun{"auto", "shm"}),
                         [](const ::testing::TestParamInfo<TransportRun>& row) {
                             return std::string(row.param.flag);
                         });

TEST_F(DemoTest, ATransportThatIsNoneOfTheThreeIsABadCommandLine) {
    const DemoRun r = run({"--seconds", "1", "--transport", "udp"});
    EXPECT_EQ(r.exitCode, 2) << describe(r);
}

TEST_F(DemoTest, HostStopsTheBroadcast) {
    const double stopAfter = 1;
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
    // The host asks one second into the stream, and the sources stop soon after: well before the 20 s
    // the broadcast was started for.
    const double askedAfter = at(host, "stopRequested") - at(host, "firstFrame");
    EXPECT_GE(askedAfter, stopAfter) << describe(r);
    EXPECT_LT(askedAfter, stopAfter + 1) << describe(r);
    EXPECT_LT(at(broadcaster, "sourcesStopped") - at(host, "stopRequested"), 3) << describe(r);
    EXPECT_LT(broadcaster["seconds"].get<double>(), 15) << describe(r);
    EXPECT_GT(count(host, "videoFramesReceived"), 0u);
    EXPECT_EQ(host["framesMissing"], 0);
    EXPECT_EQ(host["framesOutOfOrder"], 0);
    // Stopped by the host, the library drops the connection at once: messages still queued are not
    // written, and frames converted meanwhile are not sent; what was written arrives all the same.
    expectEveryWrittenMessageArrived(r, count(host, "videoFramesReceived"));
}

TEST_F(DemoTest, FilesInAreFramesAndToneOut) {
    // Three distinct frames of a 4:2:0 file at 20 frames per second, and a 24-bit mono WAV at 32 kHz.
    const int w = 96, h = 130;
    const double fileRate = 20;
    const fs::path y4m = dir_ / "in.y4m", wavPath = dir_ / "in.wav";
    std::vector<std::vector<std::uint8_t>> input;
    {
        ky::demo::Y4mWriter writer(y4m.string(), w, h, static_cast<int>(fileRate), 1);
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
    const DemoRun r = run({"--seconds", kSeconds, "--video", y4m.string(), "--app-audio", wavPath.string(),
                           "--no-mic", "--sample-rate", "48000"});
    ASSERT_EQ(r.exitCode, 0) << describe(r);
    const auto& broadcaster = r.stats["broadcaster"];
    const double streaming = streamingSeconds(broadcaster);
    ASSERT_GT(streaming, 1.5) << "the handshake left too little of the run\n" << describe(r);

    // Unscaled, the conversion is lossless: each frame that arrived is one of the file's, unchanged, and
    // follows the one before it in the looped file, but where the limiter dropped frames.
    Y4mReader reader((r.out / "video.y4m").string());
    ASSERT_TRUE(reader.ok()) << reader.error();
    EXPECT_EQ(reader.width(), 96);
    EXPECT_EQ(reader.height(), 130);
    const auto frames = readY4mFrames(reader);
    ASSERT_FALSE(frames.empty()) << describe(r);
    std::uint64_t skips = 0;
    std::optional<std::size_t> previous;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const auto known = std::find(input.begin(), input.end(), frames[i]);
        ASSERT_NE(known, input.end()) << "frame " << i << " is none of the file's";
        const auto k = static_cast<std::size_t>(known - input.begin());
        if (previous && k != (*previous + 1) % input.size()) ++skips;
        previous = k;
    }
    EXPECT_LE(skips, broadcaster["framesDroppedByFrameRate"].get<std::uint64_t>() +
                         broadcaster["framesDroppedByMemoryGuard"].get<std::uint64_t>())
        << describe(r);
    EXPECT_EQ(r.stats["host"]["framesWithoutIndex"], frames.size());
    expectEveryWrittenMessageArrived(r, frames.size());
    // The file's rate is below the limiter's: about every frame while streaming.
    const double dialing = at(broadcaster, "sourcesStopped") - at(broadcaster, "lastSeenUnconnected");
    EXPECT_LE(static_cast<double>(frames.size()), fileRate * dialing + 2) << describe(r);
    EXPECT_GE(static_cast<double>(frames.size()), fileRate / 3 * streaming) << describe(r);

    const Wav wav = readWav(r.out / "audio.wav");
    ASSERT_EQ(wav.rate, 48000);
    expectRealTimeAudio(wav, r);
    const Pieces tone = wholePieces(wav);
    ASSERT_GE(tone.size(), 12u) << describe(r);
    EXPECT_NEAR(dominantFrequency(tone, wav.rate), 1000, 3);
}

}  // namespace
