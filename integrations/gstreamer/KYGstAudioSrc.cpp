// kyhostaudiosrc. The broadcaster sends one block per application buffer (about 1024 samples); they are cut
// into 10 ms buffers through a GstAdapter, which gives a piece of one block without a copy and joins the
// bytes only of a piece that spans two. Audio messages carry no time of their own, so the timeline is
// anchored at the arrival of a block (its first sample is one block older) and runs on by the samples sent;
// it is anchored afresh, with DISCONT, at the start, at a change of format, after blocks were shed and when
// a block arrives well after the timeline (a gap in the stream).

#include "KYGstAudioSrc.h"

#include <gst/audio/audio.h>
#include <gst/base/gstadapter.h>

#include <utility>

#include "KYGstFrameQueue.h"
#include "KYGstRunningTime.h"
#include "KYGstWrappedBuffer.h"

namespace {

using namespace ky::gst;

constexpr GstClockTime kBuffer = 10 * GST_MSECOND;
constexpr int kBuffersPerSecond = 100;
// Half a second of the broadcaster's blocks before they are shed.
constexpr std::size_t kQueuedBlocks = 24;
// How far a block may arrive behind the timeline before the stream is taken to have a gap: well above
// the jitter of a loaded machine's scheduling.
constexpr GstClockTime kGapTolerance = 250 * GST_MSECOND;

struct AudioFrames final : FrameQueue<KYScreenShareAudioFrame> {
    using FrameQueue::FrameQueue;
    void audioFrame(const std::shared_ptr<KYScreenShareAudioFrame>& frame) override { push(frame); }
};

struct AudioSrcState {
    std::shared_ptr<AudioFrames> frames = std::make_shared<AudioFrames>(kQueuedBlocks);
    GstAdapter* pending = gst_adapter_new();    // received, not yet given out
    GstAudioInfo info{};                        // of the caps set; rate 0 before the first block
    GstClockTime anchor = GST_CLOCK_TIME_NONE;  // running time of the first sample since the anchoring
    guint64 receivedSinceAnchor = 0;            // samples
    guint64 sentSinceAnchor = 0;
    guint64 offset = 0;  // samples given out since the start
    bool discont = false;

    ~AudioSrcState() { g_object_unref(pending); }
};

bool wellFormed(const KYScreenShareAudioFrame& block) {
    return block.sampleRate > 0 && block.channels > 0 && block.samplesPerChannel > 0 && block.audioData &&
           block.audioData->size() == block.samplesPerChannel * static_cast<std::size_t>(block.channels) * 2;
}

}  // namespace

struct KyHostAudioSrc {
    KyHostBaseSrc parent;
    AudioSrcState* state;
};
struct KyHostAudioSrcClass {
    KyHostBaseSrcClass parent_class;
};

// GObject's type macros cast C-style.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wold-style-cast"
G_DEFINE_TYPE(KyHostAudioSrc, ky_host_audio_src, ky_host_base_src_get_type())
#pragma GCC diagnostic pop

namespace {

KyHostAudioSrc* self(gpointer object) {
    return reinterpret_cast<KyHostAudioSrc*>(object);
}

void finalize(GObject* object) {
    delete self(object)->state;
    G_OBJECT_CLASS(ky_host_audio_src_parent_class)->finalize(object);
}

gboolean start(GstBaseSrc* src) {
    AudioSrcState& s = *self(src)->state;
    gst_audio_info_init(&s.info);
    gst_adapter_clear(s.pending);
    s.anchor = GST_CLOCK_TIME_NONE;
    s.offset = 0;
    return GST_BASE_SRC_CLASS(ky_host_audio_src_parent_class)->start(src);
}

bool setCaps(GstBaseSrc* src, const GstAudioInfo& info) {
    GstCaps* caps = gst_audio_info_to_caps(&info);
    const gboolean set = gst_base_src_set_caps(src, caps);
    gst_caps_unref(caps);
    return set;
}

// The caps come with the first block (create sets them); until then there is nothing to agree on.
gboolean negotiate(GstBaseSrc* src) {
    const GstAudioInfo& info = self(src)->state->info;
    return GST_AUDIO_INFO_RATE(&info) == 0 || setCaps(src, info);
}

gboolean query(GstBaseSrc* src, GstQuery* q) {
    if (GST_QUERY_TYPE(q) != GST_QUERY_LATENCY)
        return GST_BASE_SRC_CLASS(ky_host_audio_src_parent_class)->query(src, q);
    gst_query_set_latency(q, TRUE, kBuffer, GST_SECOND / 2);
    return TRUE;
}

// Sets the caps of `block`'s format when it changes; `changed` tells whether it did.
bool follow(GstBaseSrc* src, const KYScreenShareAudioFrame& block, bool* changed) {
    AudioSrcState& s = *self(src)->state;
    *changed = GST_AUDIO_INFO_RATE(&s.info) != block.sampleRate ||
               GST_AUDIO_INFO_CHANNELS(&s.info) != block.channels;
    if (!*changed) return true;
    gst_audio_info_set_format(&s.info, GST_AUDIO_FORMAT_S16LE, block.sampleRate, block.channels, nullptr);
    return setCaps(src, s.info);
}

// Takes the host's next block into `pending`, anchoring the timeline afresh where the stream broke.
GstFlowReturn receive(GstBaseSrc* src) {
    AudioSrcState& s = *self(src)->state;
    for (bool dropped = false;;) {
        auto next = s.frames->pop();
        if (next.stop != AudioFrames::Stop::None)
            return ky_host_base_src_stopped(&self(src)->parent, next.stop);
        dropped = dropped || next.afterDrop;
        const KYScreenShareAudioFrame& block = *next.frame;
        const GstClockTime arrived = runningTimeOf(GST_ELEMENT(src), next.arrivedNs);
        // A malformed block, or one from before the pipeline played, is skipped.
        if (!wellFormed(block) || !GST_CLOCK_TIME_IS_VALID(arrived)) {
            dropped = true;
            continue;
        }
        bool formatChanged = false;
        if (!follow(src, block, &formatChanged)) return GST_FLOW_NOT_NEGOTIATED;
        const auto rate = static_cast<guint64>(block.sampleRate);
        const GstClockTime duration = gst_util_uint64_scale(block.samplesPerChannel, GST_SECOND, rate);
        const GstClockTime began = arrived > duration ? arrived - duration : 0;
        const bool anchored = GST_CLOCK_TIME_IS_VALID(s.anchor);
        const GstClockTime expected =
            anchored ? s.anchor + gst_util_uint64_scale(s.receivedSinceAnchor, GST_SECOND, rate) : 0;
        if (!anchored || formatChanged || dropped || began > expected + kGapTolerance) {
            gst_adapter_clear(s.pending);
            s.anchor = began;
            s.receivedSinceAnchor = s.sentSinceAnchor = 0;
            s.discont = true;
        }
        gst_adapter_push(s.pending, wrapData(*block.audioData));
        s.receivedSinceAnchor += block.samplesPerChannel;
        return GST_FLOW_OK;
    }
}

GstFlowReturn create(GstPushSrc* push, GstBuffer** out) {
    GstBaseSrc* src = GST_BASE_SRC(push);
    AudioSrcState& s = *self(push)->state;
    auto bytesPerBuffer = [&] {
        return static_cast<gsize>(GST_AUDIO_INFO_RATE(&s.info) / kBuffersPerSecond *
                                  GST_AUDIO_INFO_BPF(&s.info));
    };
    while (GST_AUDIO_INFO_RATE(&s.info) == 0 || gst_adapter_available(s.pending) < bytesPerBuffer())
        if (const GstFlowReturn received = receive(src); received != GST_FLOW_OK) return received;
    const auto rate = static_cast<guint64>(GST_AUDIO_INFO_RATE(&s.info));
    const auto samples = static_cast<guint64>(GST_AUDIO_INFO_RATE(&s.info) / kBuffersPerSecond);
    GstBuffer* buffer = gst_adapter_take_buffer(s.pending, bytesPerBuffer());
    const GstClockTime pts = s.anchor + gst_util_uint64_scale(s.sentSinceAnchor, GST_SECOND, rate);
    s.sentSinceAnchor += samples;
    GST_BUFFER_PTS(buffer) = pts;
    GST_BUFFER_DURATION(buffer) = s.anchor + gst_util_uint64_scale(s.sentSinceAnchor, GST_SECOND, rate) - pts;
    GST_BUFFER_OFFSET(buffer) = s.offset;
    s.offset += samples;
    GST_BUFFER_OFFSET_END(buffer) = s.offset;
    if (std::exchange(s.discont, false)) GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DISCONT);
    *out = buffer;
    return GST_FLOW_OK;
}

}  // namespace

static void ky_host_audio_src_class_init(KyHostAudioSrcClass* klass) {
    G_OBJECT_CLASS(klass)->finalize = finalize;

    GstElementClass* element = GST_ELEMENT_CLASS(klass);
    gst_element_class_set_static_metadata(element, "Shared screen audio source", "Source/Audio",
                                          "The audio a broadcaster shares with this process's screen-sharing "
                                          "host, as 16-bit stereo in 10 ms buffers",
                                          "RURedOvarazEda");
    static GstStaticPadTemplate srcTemplate = GST_STATIC_PAD_TEMPLATE(
        "src", GST_PAD_SRC, GST_PAD_ALWAYS,
        GST_STATIC_CAPS("audio/x-raw, format=(string)S16LE, layout=(string)interleaved, channels=(int)2, "
                        "rate=(int)[1, 2147483647]"));
    gst_element_class_add_static_pad_template(element, &srcTemplate);

    GstBaseSrcClass* base = GST_BASE_SRC_CLASS(klass);
    base->start = start;
    base->negotiate = negotiate;
    base->query = query;
    GST_PUSH_SRC_CLASS(klass)->create = create;
}

static void ky_host_audio_src_init(KyHostAudioSrc* src) {
    src->state = new AudioSrcState;
    ky_host_base_src_set_queue(&src->parent, src->state->frames);
}
