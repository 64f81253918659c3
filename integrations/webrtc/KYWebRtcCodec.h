#pragma once
// The video codecs the viewers can be sent: how the shared encode makes each, how a viewer's branch
// payloads it, and which of the offer's payload types carry it.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ky::webrtc {

enum class VideoCodec { Vp8, H264 };

struct VideoCodecInfo {
    const char* name;     // its SDP encoding name
    const char* encoder;  // the pipeline's fragment, its encoder named "encoder"
    const char* payloader;
    std::vector<std::pair<const char*, const char*>> payloaderProperties;
    std::vector<const char*> fmtpNeeds;  // what the offer's fmtp line of a payload type must say
    const char* capsExtra;               // what the transceiver asks beyond name, rate and type
};

const VideoCodecInfo& infoOf(VideoCodec codec);
/// "vp8" or "h264"; none for anything else.
std::optional<VideoCodec> videoCodecNamed(std::string_view name);

}  // namespace ky::webrtc
