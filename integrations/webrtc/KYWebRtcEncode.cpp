/*
 * Builds one GStreamer pipeline from a launch string and steers it through elements looked up by
 * name. Each source feeds a leaky queue and an encoder that ends in a tee; on the video side a
 * valve sits ahead of the encoder, so closing it stops the encoding work. start() parses the
 * string, configures the sources and sets the pipeline playing, in that order, and the destructor
 * takes it to NULL before giving up its reference.
 */
#include "KYWebRtcEncode.h"

#include <gst/video/video.h>

#include <cstdio>

namespace ky::webrtc {

namespace {

// A frame waits for the encoder behind at most one other: late frames are dropped, never queued up; while
// nobody watches, the gate drops them all and the encoder rests.
std::string pipelineFor(VideoCodec codec) {
    // allow-not-linked lets a tee with no branch discard its buffers; without it the flow would
    // fail as not linked and stop the source. The sound queue is bounded by time alone (a zero
    // turns a limit off): 200 ms, or ten Opus frames of 20 ms.
    return std::string(
               "kyhostsrc name=screen ! queue max-size-buffers=2 max-size-bytes=0 max-size-time=0 "
               "leaky=downstream ! valve name=gate drop=true ! ") +
           infoOf(codec).encoder +
           " ! tee name=video allow-not-linked=true "
           "kyhostaudiosrc name=sound ! queue max-size-time=200000000 max-size-buffers=0 max-size-bytes=0 "
           "leaky=downstream ! audioconvert ! audioresample ! audio/x-raw,rate=48000,channels=2 "
           "! opusenc bitrate=96000 frame-size=20 ! tee name=audio allow-not-linked=true";
}

// Gives a borrowed pointer, good for as long as the pipeline holds the element; callers must not
// unref it.
GstElement* child(GstElement* pipeline, const char* name) {
    GstElement* e = gst_bin_get_by_name(GST_BIN(pipeline), name);
    gst_object_unref(e);  // the pipeline keeps it
    return e;
}

gboolean tell(GstBus*, GstMessage* message, gpointer) {
    const bool error = GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR;
    if (!error && GST_MESSAGE_TYPE(message) != GST_MESSAGE_WARNING) return TRUE;
    GError* e = nullptr;
    gchar* debug = nullptr;
    if (error)
        gst_message_parse_error(message, &e, &debug);
    else
        gst_message_parse_warning(message, &e, &debug);
    std::fprintf(stderr, "ky-host: webrtc: %s %s: %s\n", GST_OBJECT_NAME(GST_MESSAGE_SRC(message)),
                 error ? "error" : "warning", e->message);
    g_error_free(e);
    g_free(debug);
    return TRUE;
}

}  // namespace

std::unique_ptr<SharedEncode> SharedEncode::start(const std::string& appGroup, bool debug, VideoCodec codec,
                                                  std::string& error) {
    GError* parseError = nullptr;
    GstElement* pipeline = gst_parse_launch(pipelineFor(codec).c_str(), &parseError);
    // gst_parse_launch can return a pipeline and an error together, so either sign counts as
    // failure and both are released.
    if (!pipeline || parseError) {
        error = std::string("cannot make the encoding pipeline: ") + (parseError ? parseError->message : "");
        if (parseError) g_error_free(parseError);
        if (pipeline) gst_object_unref(pipeline);
        return nullptr;
    }
    for (const char* source : {"screen", "sound"})
        g_object_set(child(pipeline, source), "app-group", appGroup.c_str(), "debug", debug ? TRUE : FALSE,
                     nullptr);
    // From here the object owns the pipeline, so the failure return below cleans up through the
    // destructor.
    std::unique_ptr<SharedEncode> encode(new SharedEncode(pipeline, codec));
    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        error = "the encoding pipeline does not play";
        return nullptr;
    }
    return encode;
}

SharedEncode::SharedEncode(GstElement* pipeline, VideoCodec codec)
    : pipeline_(pipeline),
      videoTee_(child(pipeline, "video")),
      audioTee_(child(pipeline, "audio")),
      encoder_(child(pipeline, "encoder")),
      gate_(child(pipeline, "gate")),
      codec_(codec) {
    GstBus* bus = gst_element_get_bus(pipeline_);
    // The watch lands on whichever context is the calling thread's default, so start() has to run
    // on the loop's thread for `tell` to be called there.
    gst_bus_add_watch(bus, tell, nullptr);  // on the thread's default context: the loop's
    gst_object_unref(bus);
}

SharedEncode::~SharedEncode() {
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    GstBus* bus = gst_element_get_bus(pipeline_);
    gst_bus_remove_watch(bus);
    gst_object_unref(bus);
    gst_object_unref(pipeline_);
}

// Acts on changes alone: a second viewer finds drop already FALSE, so the valve is left as it is
// and no key frame is forced.
void SharedEncode::setWatched(bool watched) {
    gboolean dropping = FALSE;
    g_object_get(gate_, "drop", &dropping, nullptr);
    if (dropping != !watched) g_object_set(gate_, "drop", !watched, nullptr);
    // The encoder starts again from a key frame, which the first viewer decodes from.
    if (dropping && watched) requestKeyFrame();
}

void SharedEncode::requestKeyFrame() {
    // No running time is given, which asks for the key frame as soon as possible; TRUE asks for
    // the stream headers with it.
    gst_element_send_event(encoder_,
                           gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
}

}  // namespace ky::webrtc
