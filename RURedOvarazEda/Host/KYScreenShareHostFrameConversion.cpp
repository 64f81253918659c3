// KYScreenShareHost's class operations that make frame objects of messages.

#include <algorithm>

#include "RURedOvarazEda/Host/KYMessageEntries.h"
#include "RURedOvarazEda/Host/KYScreenShareHost.h"

using ky::numberEntry;
using ky::payloadOf;
using ky::Value;

namespace {

// Image orientation codes (as the screen recorder reports them) that turn the picture.
constexpr std::uint32_t kOrientationRight = 6;  // rotation 270
constexpr std::uint32_t kOrientationLeft = 8;   // rotation 90

}  // namespace

std::shared_ptr<KYScreenShareVideoFrame> KYScreenShareHost::ConvertToVideoFrame(const Value& message) {
    auto frame = std::make_shared<KYScreenShareVideoFrame>();
    // A negative size is still a valid 32-bit number and passes numberEntry, so it is raised to 0
    // here: -5 becomes 0.
    frame->width = std::max(0, numberEntry<std::int32_t>(message[KYScreenShareVideoFrameWidthKey]));
    frame->height = std::max(0, numberEntry<std::int32_t>(message[KYScreenShareVideoFrameHeightKey]));
    if (const ky::Data* data = payloadOf(message)) frame->videoData = *data;
    frame->timeStamp = numberEntry<std::uint64_t>(message[KYScreenShareVideoFrameTimestampKey]);
    // A missing or unusable orientation reads as 0 and, like every code but 6 and 8, leaves the
    // rotation the frame was made with.
    switch (numberEntry<std::uint32_t>(message[KYScreenShareVideoFrameOrientationKey])) {
        case kOrientationRight:
            frame->rotation = 270;
            break;
        case kOrientationLeft:
            frame->rotation = 90;
            break;
        default:
            break;
    }
    return frame;
}

std::shared_ptr<KYScreenShareAudioFrame> KYScreenShareHost::ConvertToAudioFrame(const Value& message) {
    auto frame = std::make_shared<KYScreenShareAudioFrame>();
    const auto sampleRate = numberEntry<std::int32_t>(message[KYScreenShareAudioSampleRateKey]);
    const auto channels = numberEntry<std::int32_t>(message[KYScreenShareAudioChannelsPerFrameKey]);
    const ky::Data* data = payloadOf(message);
    // No payload counts as 0 bytes. With 2 channels, 3840 bytes give 3840 / 2 / 2 = 960 samples
    // per channel; the division rounds down, so 7 bytes give 1. The channels > 0 test keeps a
    // count of 0 from dividing and a negative one from turning into a huge unsigned divisor.
    const std::size_t length = data ? data->size() : 0;
    // Two bytes per 16-bit sample.
    frame->samplesPerChannel =
        channels > 0 ? static_cast<std::uint32_t>(length / static_cast<std::size_t>(channels) / 2) : 0;
    // Rate and channel count go on as read, without the floor of 0 that a video frame's width and
    // height get.
    frame->sampleRate = sampleRate;
    frame->channels = channels;
    if (data) frame->audioData = *data;
    return frame;
}
