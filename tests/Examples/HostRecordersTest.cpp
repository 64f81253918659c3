// ky-host's recorders and writers in-process: the video recorder's memory under a flood of messages
// without pixels, and WAV files on a disk that fills.

#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "RURedOvarazEda/Link/KYScreenShareKeys.h"
#include "SmallDisk.h"
#include "Support/WavFile.h"
#include "VideoRecorder.h"
#include "WavWriter.h"

namespace {

using ky::demo::VideoRecorder;
using ky::demo::WavWriter;
using ky::demo::test::SmallDisk;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kHeapIsMeasured = false;  // the sanitizers' allocators do not report to mallinfo2
#else
constexpr bool kHeapIsMeasured = true;
#endif

TEST(VideoRecorder, AFloodOfEmptyMessagesKeepsItsMemory) {
    if (!kHeapIsMeasured) GTEST_SKIP() << "the heap in use is not measured under a sanitizer";
    const auto dir = std::filesystem::temp_directory_path() / ("ky-recorder-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto errors = std::make_shared<ky::demo::WriteErrors>();
    VideoRecorder recorder(dir.string(), 30, errors);
    auto message = [](double timestamp) {
        ky::Value m;
        m.set(KYScreenShareVideoFrameTimestampKey, ky::Value(timestamp));
        m.set(KYScreenShareVideoFrameDataKey, ky::Value(ky::Data()));
        return m;
    };
    const ky::Value first = message(0);
    recorder.onFrame(first, 1);
    const std::size_t before = mallinfo2().uordblks;
    constexpr int kMessages = 1'000'000;
    for (int i = 0; i < kMessages; ++i) recorder.onFrame(first, 1 + i % 97);
    const std::size_t after = mallinfo2().uordblks;
    // A list of one number per message would hold 8 MB by now.
    EXPECT_LT(after - std::min(after, before), 64u * 1024) << "the recorder grew with the messages";
    EXPECT_EQ(recorder.stats()["framesWithoutPixels"], kMessages + 1);
    recorder.close();
    EXPECT_EQ(errors->list(), nlohmann::json::array());
    std::filesystem::remove_all(dir);
}

// A sample that tells its place in the file.
short sampleAt(std::size_t index) {
    return static_cast<short>(static_cast<int>(index % 20011) - 10000);
}

// A disk that fills in the middle of a frame (3 and 6 channels' frames do not divide tmpfs's pages): the
// file keeps whole frames, its header counts them, and libsndfile reads back every one of them.
class WavWriterOnAFullDisk : public ::testing::TestWithParam<int> {};

TEST_P(WavWriterOnAFullDisk, EndsWithAHeaderThatCountsItsWholeFrames) {
    if (!SmallDisk::canMount()) GTEST_SKIP() << "mounting a tmpfs needs root";
    const int channels = GetParam();
    SmallDisk disk(64 * 1024);
    ASSERT_TRUE(disk.mounted()) << disk.error();
    const auto path = disk.path() / "a.wav";
    WavWriter writer(path.string(), 8000, channels);
    ASSERT_TRUE(writer.ok()) << writer.error();
    constexpr sf_count_t kBlock = 80;
    std::vector<short> block(static_cast<std::size_t>(kBlock * channels));
    std::size_t taken = 0;  // samples of the blocks it took whole
    // 64 KiB hold fewer than 410 blocks of the smallest frame.
    for (int n = 0; n < 420 && writer.ok(); ++n) {
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = sampleAt(taken + i);
        if (writer.write(block.data(), kBlock)) taken += block.size();
    }
    ASSERT_FALSE(writer.ok()) << "the disk never filled";
    EXPECT_EQ(writer.error(), "No space left on device");
    EXPECT_FALSE(writer.write(block.data(), kBlock)) << "it took more after the failure";
    EXPECT_FALSE(writer.close());

    const ky::test::WavLayout layout = ky::test::readWavLayout(path);
    EXPECT_EQ(layout.riffSize + 8, layout.fileSize);
    EXPECT_EQ(layout.blockAlign, 2u * static_cast<unsigned>(channels));
    EXPECT_EQ(layout.dataOffset + layout.dataSize, layout.fileSize) << "bytes after the counted frames";
    const ky::test::WavFile wav = ky::test::readWavFile(path);
    ASSERT_EQ(wav.channels, channels);
    EXPECT_EQ(wav.samples.size() * 2, layout.dataSize) << "a partial frame in the data";
    EXPECT_GE(wav.samples.size(), taken) << "frames it took are missing";
    for (std::size_t i = 0; i < wav.samples.size(); ++i)
        ASSERT_EQ(wav.samples[i], sampleAt(i)) << "sample " << i;
}

INSTANTIATE_TEST_SUITE_P(Channels, WavWriterOnAFullDisk, ::testing::Values(1, 2, 3, 6));

}  // namespace
