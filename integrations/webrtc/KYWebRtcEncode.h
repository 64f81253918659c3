#pragma once
// ky::webrtc::SharedEncode: the one pipeline every viewer watches. kyhostsrc and kyhostaudiosrc take the
// host's frames; the screen is encoded once (VP8 or H.264, real-time), while anyone watches, and the
// sound once as Opus, each into a tee from which every viewer's branch takes the same encoded buffers.
// Made, used and ended on the loop's thread; its bus's errors and warnings are told on stderr.

#include <gst/gst.h>

#include <memory>
#include <string>

#include "KYWebRtcCodec.h"

namespace ky::webrtc {

class SharedEncode {
public:
    /// Plays the pipeline for the host of `appGroup` (in debug mode when `debug`), the screen encoded as
    /// `codec`; null with `error` set when it cannot.
    static std::unique_ptr<SharedEncode> start(const std::string& appGroup, bool debug, VideoCodec codec,
                                               std::string& error);
    VideoCodec codec() const { return codec_; }
    ~SharedEncode();
    SharedEncode(const SharedEncode&) = delete;
    SharedEncode& operator=(const SharedEncode&) = delete;

    GstBin* bin() const { return GST_BIN(pipeline_); }
    GstElement* videoTee() const { return videoTee_; }
    GstElement* audioTee() const { return audioTee_; }
    /// Whether any viewer watches: the screen is encoded only then (the sound always: it costs little).
    void setWatched(bool watched);
    /// The next frame encoded is a key frame, from which a viewer that joined can decode.
    void requestKeyFrame();

private:
    SharedEncode(GstElement* pipeline, VideoCodec codec);

    GstElement* const pipeline_;
    GstElement* const videoTee_;
    GstElement* const audioTee_;
    GstElement* const encoder_;
    GstElement* const gate_;
    const VideoCodec codec_;
};

}  // namespace ky::webrtc
