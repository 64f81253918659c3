// kyhostsrc. Each buffer wraps the frame's bytes, its rows packed (a GstVideoMeta tells the strides; a copy
// in the default layout only for a peer that takes no meta). Its PTS is the frame's own timestamp, the
// broadcaster's media clock at conversion, as running time; the caps follow the frames' size, the
// image-orientation tag their rotation. EOS when the broadcast finishes, an element error when the
// broadcaster is lost.

#include "KYGstVideoSrc.h"

#include <gst/video/video.h>

#include <string>

#include <RURedOvarazEda/Broadcast/KYScreenShareBroadcasterOptions.h>

#include "KYGstFrameQueue.h"
#include "KYGstRunningTime.h"
#include "KYGstWrappedBuffer.h"

namespace {

using namespace ky::gst;

constexpr gint kMaxFrameRate = KYScreenShareBroadcasterOptions::kMaxFrameRate;
// No frame follows the one before sooner than this. It is each buffer's duration (a muxer needs the last
// one's) and the source's latency: a frame reaches the host within a few milliseconds of its conversion.
constexpr GstClockTime kShortestFramePeriod = GST_SECOND / kMaxFrameRate;

struct VideoFrames final : FrameQueue<KYScreenShareVideoFrame> {
    using FrameQueue::FrameQueue;
    void videoFrame(const std::shared_ptr<KYScreenShareVideoFrame>& frame) override { push(frame); }
};

struct VideoSrcState {
    std::shared_ptr<VideoFrames> frames = std::make_shared<VideoFrames>(kQueuedVideoFrames);
    GstVideoInfo info{};  // of the caps set; width 0 before the first frame
    bool peerTakesVideoMeta = true;
    bool first = true;
    std::uint64_t rotation = 0;  // the last told downstream
};

GstCaps* capsOf(const GstVideoInfo& info) {
    GstCaps* caps = gst_video_info_to_caps(&info);
    gst_caps_set_simple(caps, "max-framerate", GST_TYPE_FRACTION, kMaxFrameRate, 1, nullptr);
    return caps;
}

GstVideoInfo infoOf(const KYScreenShareVideoFrame& frame) {
    GstVideoInfo info;
    gst_video_info_set_format(&info, GST_VIDEO_FORMAT_I420, static_cast<guint>(frame.width),
                              static_cast<guint>(frame.height));
    GST_VIDEO_INFO_FPS_N(&info) = 0;
    GST_VIDEO_INFO_FPS_D(&info) = 1;
    GST_VIDEO_INFO_PAR_N(&info) = 1;
    GST_VIDEO_INFO_PAR_D(&info) = 1;
    gst_video_colorimetry_from_string(&GST_VIDEO_INFO_COLORIMETRY(&info), GST_VIDEO_COLORIMETRY_BT601);
    // Left-sited chroma, the screen recorder's NV12 kept by the conversion, whatever the size (the
    // default would follow the size).
    GST_VIDEO_INFO_CHROMA_SITE(&info) = GST_VIDEO_CHROMA_SITE_MPEG2;
    return info;
}

bool wellFormed(const KYScreenShareVideoFrame& frame) {
    if (frame.width <= 0 || frame.height <= 0 || !frame.videoData) return false;
    const std::size_t w = static_cast<std::size_t>(frame.width), h = static_cast<std::size_t>(frame.height);
    return frame.videoData->size() == w * h + 2 * ((w + 1) / 2) * ((h + 1) / 2);
}

}  // namespace

struct KyHostSrc {
    KyHostBaseSrc parent;
    VideoSrcState* state;
};
struct KyHostSrcClass {
    KyHostBaseSrcClass parent_class;
};

// GObject's type macros cast C-style.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wold-style-cast"
G_DEFINE_TYPE(KyHostSrc, ky_host_src, ky_host_base_src_get_type())
#pragma GCC diagnostic pop

namespace {

KyHostSrc* self(gpointer object) {
    return reinterpret_cast<KyHostSrc*>(object);
}

void finalize(GObject* object) {
    delete self(object)->state;
    G_OBJECT_CLASS(ky_host_src_parent_class)->finalize(object);
}

gboolean start(GstBaseSrc* src) {
    VideoSrcState& s = *self(src)->state;
    gst_video_info_init(&s.info);
    s.first = true;
    s.rotation = 0;
    return GST_BASE_SRC_CLASS(ky_host_src_parent_class)->start(src);
}

// The caps come with the first frame (create sets them); until then there is nothing to agree on.
gboolean negotiate(GstBaseSrc* src) {
    const GstVideoInfo& info = self(src)->state->info;
    if (GST_VIDEO_INFO_WIDTH(&info) == 0) return TRUE;
    GstCaps* caps = capsOf(info);
    const gboolean set = gst_base_src_set_caps(src, caps);
    gst_caps_unref(caps);
    return set;
}

gboolean decideAllocation(GstBaseSrc* src, GstQuery* query) {
    self(src)->state->peerTakesVideoMeta =
        gst_query_find_allocation_meta(query, GST_VIDEO_META_API_TYPE, nullptr);
    return GST_BASE_SRC_CLASS(ky_host_src_parent_class)->decide_allocation(src, query);
}

gboolean query(GstBaseSrc* src, GstQuery* q) {
    if (GST_QUERY_TYPE(q) != GST_QUERY_LATENCY)
        return GST_BASE_SRC_CLASS(ky_host_src_parent_class)->query(src, q);
    gst_query_set_latency(q, TRUE, kShortestFramePeriod, kShortestFramePeriod * kQueuedVideoFrames);
    return TRUE;
}

// Sets the caps of `frame`'s size when they change, and agrees on the allocation (whether the peer takes
// GstVideoMeta) for them.
bool follow(GstBaseSrc* src, const KYScreenShareVideoFrame& frame) {
    VideoSrcState& s = *self(src)->state;
    if (GST_VIDEO_INFO_WIDTH(&s.info) == frame.width && GST_VIDEO_INFO_HEIGHT(&s.info) == frame.height)
        return true;
    s.info = infoOf(frame);
    return gst_base_src_negotiate(src);
}

// Tells downstream how to turn the picture for display, as the image-orientation tag. The base class
// queues the event and pushes it after the segment, ahead of the next buffer; gst_element_send_event
// would take the state lock, which a state change holds while it waits for this thread.
void announceRotation(GstBaseSrc* src, std::uint64_t rotation) {
    const std::string orientation = "rotate-" + std::to_string(rotation);
    GstTagList* tags = gst_tag_list_new(GST_TAG_IMAGE_ORIENTATION, orientation.c_str(), nullptr);
    gst_tag_list_set_scope(tags, GST_TAG_SCOPE_STREAM);
    GST_ELEMENT_CLASS(ky_host_src_parent_class)->send_event(GST_ELEMENT(src), gst_event_new_tag(tags));
}

GstFlowReturn create(GstPushSrc* push, GstBuffer** out) {
    GstBaseSrc* src = GST_BASE_SRC(push);
    VideoSrcState& s = *self(push)->state;
    for (bool dropped = false;;) {
        auto next = s.frames->pop();
        if (next.stop != VideoFrames::Stop::None)
            return ky_host_base_src_stopped(&self(push)->parent, next.stop);
        dropped = dropped || next.afterDrop;
        const KYScreenShareVideoFrame& frame = *next.frame;
        const GstClockTime pts =
            runningTimeOf(GST_ELEMENT(src), static_cast<std::int64_t>(frame.timeStamp) * GST_MSECOND);
        // A malformed frame, or one from before the pipeline played, is skipped.
        if (!wellFormed(frame) || !GST_CLOCK_TIME_IS_VALID(pts)) {
            dropped = true;
            continue;
        }
        if (!follow(src, frame)) return GST_FLOW_NOT_NEGOTIATED;
        if (frame.rotation != s.rotation) announceRotation(src, s.rotation = frame.rotation);
        GstBuffer* buffer = wrapPackedI420(*frame.videoData, s.info);
        if (!s.peerTakesVideoMeta && !packedIsDefaultLayout(s.info)) {
            GstBuffer* copy = copyToDefaultLayout(buffer, s.info);
            gst_buffer_unref(buffer);
            if (!copy) return GST_FLOW_ERROR;
            buffer = copy;
        }
        GST_BUFFER_PTS(buffer) = pts;
        GST_BUFFER_DURATION(buffer) = kShortestFramePeriod;
        if (std::exchange(s.first, false) || dropped) GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DISCONT);
        *out = buffer;
        return GST_FLOW_OK;
    }
}

}  // namespace

static void ky_host_src_class_init(KyHostSrcClass* klass) {
    GObjectClass* object = G_OBJECT_CLASS(klass);
    object->finalize = finalize;

    GstElementClass* element = GST_ELEMENT_CLASS(klass);
    gst_element_class_set_static_metadata(
        element, "Shared screen source", "Source/Video",
        "The screen a broadcaster shares with this process's screen-sharing host, as I420 frames",
        "RURedOvarazEda");
    static GstStaticPadTemplate srcTemplate = GST_STATIC_PAD_TEMPLATE(
        "src", GST_PAD_SRC, GST_PAD_ALWAYS,
        GST_STATIC_CAPS(
            "video/x-raw, format=(string)I420, width=(int)[1, 2147483647], height=(int)[1, 2147483647], "
            "framerate=(fraction)0/1, pixel-aspect-ratio=(fraction)1/1, colorimetry=(string)bt601"));
    gst_element_class_add_static_pad_template(element, &srcTemplate);

    GstBaseSrcClass* base = GST_BASE_SRC_CLASS(klass);
    base->start = start;
    base->negotiate = negotiate;
    base->decide_allocation = decideAllocation;
    base->query = query;
    GST_PUSH_SRC_CLASS(klass)->create = create;
}

static void ky_host_src_init(KyHostSrc* src) {
    src->state = new VideoSrcState;
    ky_host_base_src_set_queue(&src->parent, src->state->frames);
}
