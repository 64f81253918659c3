// Which delegate operation, or the audio store, each message reaches.

#include <gtest/gtest.h>

#include "Host/HostTestSupport.h"

namespace ky::test {
namespace {

// Sends one video and one audio message to a connected host and checks where each ends up: at a
// delegate operation, in the audio store that pull() reads, or nowhere. The info operation is
// taken before the frame operation of the same kind; with neither, audio is stored and video is
// dropped. The fixture starts a broadcast and connects first, so a test has a live connection to
// send on.
class HostDispatchTest : public HostFixture {
protected:
    void SetUp() override {
        setUpAndStart();
        connect();
    }
    // One video and one audio message.
    void sendBoth() { send(videoMessage("VIDEO!") + audioMessage("AUDIO!", 44100, 1)); }
};

// Every combination of the four frame operations.
TEST_F(HostDispatchTest, EachMessageReachesExactlyOneOutcome) {
    for (int mask = 0; mask < 16; ++mask) {
        // Mask 9, for example, sets video info and audio frame: the video arrives as info, the
        // audio as a frame, and the store stays empty.
        const bool videoInfo = mask & 1, videoFrame = mask & 2, audioInfo = mask & 4, audioFrame = mask & 8;
        SCOPED_TRACE(testing::Message() << "videoInfo " << videoInfo << " videoFrame " << videoFrame
                                        << " audioInfo " << audioInfo << " audioFrame " << audioFrame);
        DelegateRecord r;
        auto d = recordingDelegate(r, videoInfo, videoFrame, audioInfo, audioFrame);
        options->setDelegate(d);
        connect();  // a new connection empties the store
        sendBoth();

        EXPECT_EQ(r.videoInfos.size(), videoInfo ? 1u : 0u);
        EXPECT_EQ(r.videoFrames.size(), !videoInfo && videoFrame ? 1u : 0u);
        EXPECT_EQ(r.audioInfos.size(), audioInfo ? 1u : 0u);
        EXPECT_EQ(r.audioFrames.size(), !audioInfo && audioFrame ? 1u : 0u);
        EXPECT_EQ(pull(6), !audioInfo && !audioFrame ? std::optional<std::string>("AUDIO!") : std::nullopt);
        if (!r.videoFrames.empty()) {
            EXPECT_EQ(r.videoFrames[0]->width, 2);
            EXPECT_EQ(r.videoFrames[0]->videoData->view(), "VIDEO!");
        }
        if (!r.audioFrames.empty()) {
            EXPECT_EQ(r.audioFrames[0]->sampleRate, 44100);
            EXPECT_EQ(r.audioFrames[0]->channels, 1);
            // The 6 bytes of "AUDIO!" on one channel, at 2 bytes a sample, make 3 samples.
            EXPECT_EQ(r.audioFrames[0]->samplesPerChannel, 3u);
        }
    }
}

TEST_F(HostDispatchTest, WithNoDelegateOrAReleasedOneAudioIsStoredAndVideoDropped) {
    for (bool released : {false, true}) {
        SCOPED_TRACE(released ? "released delegate" : "no delegate");
        DelegateRecord r;
        auto d = recordingDelegate(r, true, true, true, true);
        options->setDelegate(d);
        // The options hold the delegate weakly, so this leaves them an expired reference; the
        // other round gives them an empty one.
        if (released)
            d.reset();
        else
            options->setDelegate(std::weak_ptr<KYScreenShareHostDelegate>());
        connect();
        sendBoth();
        EXPECT_EQ(pull(6), "AUDIO!");
        EXPECT_TRUE(r.videoInfos.empty() && r.videoFrames.empty() && r.audioInfos.empty() &&
                    r.audioFrames.empty());
    }
}

TEST_F(HostDispatchTest, TheDelegateIsAskedAfreshForEveryMessage) {
    DelegateRecord r;
    auto d = recordingDelegate(r, false, false, true, false);
    options->setDelegate(d);
    send(audioMessage("one."));
    // The operations change on the same delegate, with no second setDelegate(): "two." finds
    // neither and is stored, "three" finds the frame operation.
    d->onReceiveAudioFrameInfo = nullptr;
    send(audioMessage("two."));
    d->onReceiveAudioFrame = [&](std::shared_ptr<KYScreenShareAudioFrame> f) { r.audioFrames.push_back(f); };
    send(audioMessage("three"));
    EXPECT_EQ(r.audioInfos.size(), 1u);
    EXPECT_EQ(r.audioFrames.size(), 1u);
    EXPECT_EQ(pull(4), "two.");
    EXPECT_FALSE(pull(1));
}

}  // namespace
}  // namespace ky::test
