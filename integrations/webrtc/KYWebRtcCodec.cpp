#include "KYWebRtcCodec.h"

namespace ky::webrtc {

const VideoCodecInfo& infoOf(VideoCodec codec) {
    // Both keep no frame back and make a key frame at least every 2 s of the limiter's 30 frames a second,
    // for a viewer whose request for one was lost.
    static const VideoCodecInfo vp8{
        "VP8",
        "vp8enc deadline=1 cpu-used=8 threads=2 end-usage=cbr target-bitrate=2500000 lag-in-frames=0 "
        "keyframe-max-dist=60 error-resilient=default name=encoder",
        "rtpvp8pay",
        {},
        {},
        ""};
    // Constrained baseline, which every browser decodes; parameter sets before every key frame, so a
    // viewer that joins decodes from the next.
    static const VideoCodecInfo h264{
        "H264",
        "x264enc tune=zerolatency speed-preset=ultrafast bitrate=2500 key-int-max=60 threads=2 name=encoder "
        "! video/x-h264,profile=constrained-baseline",
        "rtph264pay",
        {{"config-interval", "-1"}, {"aggregate-mode", "zero-latency"}},
        {"packetization-mode=1", "profile-level-id=42e0"},
        ",packetization-mode=(string)1"};
    return codec == VideoCodec::H264 ? h264 : vp8;
}

std::optional<VideoCodec> videoCodecNamed(std::string_view name) {
    if (name == "vp8") return VideoCodec::Vp8;
    if (name == "h264") return VideoCodec::H264;
    return std::nullopt;
}

}  // namespace ky::webrtc
