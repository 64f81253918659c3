/*
 * Checks the options object that an app shares with a running broadcaster: its defaults, the
 * limits put on the frame rate, and reading and writing from two threads. The setters of the live
 * options clamp or store a value that the getters then return whole.
 */
#include "RURedOvarazEda/Broadcast/KYScreenShareBroadcasterOptions.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

TEST(BroadcasterOptionsTest, DefaultsAreFrameRate30SampleRate44100AndOtherwiseNothing) {
    KYScreenShareBroadcasterOptions options;
    EXPECT_EQ(options.frameRate(), 30u);
    EXPECT_EQ(options.desiredSampleRate, 44100);
    EXPECT_FALSE(options.appGroup);
    EXPECT_FALSE(options.enableDebug());
    EXPECT_FALSE(options.needAudioSampleBuffer);
    EXPECT_FALSE(options.needMicAudioSampleBuffer);
    EXPECT_EQ(options.targetFrameSize().width, 0);
    EXPECT_EQ(options.targetFrameSize().height, 0);
}

TEST(BroadcasterOptionsTest, FrameRateSetterClampsToFiveThroughThirty) {
    const std::pair<std::uint64_t, std::uint64_t> cases[] = {
        {0, 5}, {3, 5}, {5, 5}, {6, 6}, {29, 29}, {30, 30}, {60, 30}, {1000, 30}, {UINT64_MAX, 30},
    };
    KYScreenShareBroadcasterOptions options;
    for (auto [set, read] : cases) {
        options.setFrameRate(set);
        EXPECT_EQ(options.frameRate(), read) << "set " << set;
    }
}

// The live options are read by the sample threads while the app may change them.
TEST(BroadcasterOptionsTest, LiveOptionsMayChangeWhileAnotherThreadReadsThem) {
    KYScreenShareBroadcasterOptions options;
    std::thread writer([&] {
        for (int i = 0; i < 2000; ++i) {
            // The rates run from 0 to 39 and so cross both limits: 0 to 4 must read as 5, and 31
            // to 39 as 30.
            options.setFrameRate(static_cast<std::uint64_t>(i % 40));
            options.setEnableDebug(i % 2 == 0);
            // Equal sides let the reader recognise a size put together from two writes.
            options.setTargetFrameSize({static_cast<double>(i), static_cast<double>(i)});
        }
    });
    for (int i = 0; i < 2000; ++i) {
        const std::uint64_t rate = options.frameRate();
        EXPECT_TRUE(rate >= 5 && rate <= 30) << rate;
        const ky::Size size = options.targetFrameSize();
        EXPECT_EQ(size.width, size.height);  // never half of one write and half of another
        (void)options.enableDebug();
    }
    // The writer uses the local options by reference, so it must end before they go.
    writer.join();
}

}  // namespace
