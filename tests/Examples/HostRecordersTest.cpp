// ky-host's video recorder in-process: its memory under a flood of messages without pixels.

#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "RURedOvarazEda/Link/KYScreenShareKeys.h"
#include "VideoRecorder.h"

namespace {

using ky::demo::VideoRecorder;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kHeapIsMeasured = false;  // the sanitizers' allocators do not report to mallinfo2
#else
constexpr bool kHeapIsMeasured = true;
#endif

TEST(VideoRecorder, AFloodOfEmptyMessagesKeepsItsMemory) {
    if (!kHeapIsMeasured) GTEST_SKIP() << "the heap in use is not measured under a sanitizer";
    const auto dir = std::filesystem::temp_directory_path() / ("ky-recorder-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    VideoRecorder recorder(dir.string(), 30);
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
    EXPECT_TRUE(recorder.close());
    std::filesystem::remove_all(dir);
}

}  // namespace
