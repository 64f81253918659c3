/*
 * Runs the part of a live source that does not depend on the kind of frame. Starting empties the
 * queue and attaches it to the hub, whose calls then fill it while the subclass's create() takes
 * from it; stopping detaches it. The unlock pair switches the queue's flushing state, and
 * ky_host_base_src_stopped turns its reason for giving no frame into a flow return. The callbacks
 * use the queue unchecked, so the subclass must set it at init.
 */
#include "KYGstHostSrcBase.h"

#include "KYGstHostProperties.h"

using ky::gst::HostHub;
using ky::gst::HostSettings;

// Kept behind a pointer because GObject allocates instances as raw memory and runs no C++
// constructors: init creates it, finalize deletes it.
struct KyHostBaseSrcState {
    HostSettings settings;  // under the object lock
    std::shared_ptr<ky::gst::StreamQueue> queue;
};

// GObject's type macros cast C-style.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wold-style-cast"
G_DEFINE_ABSTRACT_TYPE(KyHostBaseSrc, ky_host_base_src, GST_TYPE_PUSH_SRC)
#pragma GCC diagnostic pop

namespace {

KyHostBaseSrcState& stateOf(gpointer object) {
    return *reinterpret_cast<KyHostBaseSrc*>(object)->state;
}

void setProperty(GObject* object, guint id, const GValue* value, GParamSpec* property) {
    GST_OBJECT_LOCK(object);
    const bool known = ky::gst::setHostProperty(stateOf(object).settings, id, value);
    GST_OBJECT_UNLOCK(object);
    if (!known) G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, property);
}

void getProperty(GObject* object, guint id, GValue* value, GParamSpec* property) {
    GST_OBJECT_LOCK(object);
    const bool known = ky::gst::getHostProperty(stateOf(object).settings, id, value);
    GST_OBJECT_UNLOCK(object);
    if (!known) G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, property);
}

void finalize(GObject* object) {
    delete &stateOf(object);
    G_OBJECT_CLASS(ky_host_base_src_parent_class)->finalize(object);
}

gboolean start(GstBaseSrc* src) {
    KyHostBaseSrcState& s = stateOf(src);
    // Reset comes before attaching: afterwards it could discard frames already delivered, and
    // without it a finish left from the last run would end the new one.
    s.queue->reset();
    GST_OBJECT_LOCK(src);
    // Copied so that the lock is free during the attach, which may wait for the host and, on
    // failure, posts an error that takes this non-recursive lock itself.
    const HostSettings settings = s.settings;
    GST_OBJECT_UNLOCK(src);
    return ky::gst::attachToHost(GST_ELEMENT(src), settings, s.queue);
}

gboolean stop(GstBaseSrc* src) {
    // The hub finds the listener by address; the queue itself stays for another start.
    HostHub::shared().detach(stateOf(src).queue.get());
    return TRUE;
}

gboolean unlock(GstBaseSrc* src) {
    // The base class calls this before waiting for the streaming thread, which could otherwise
    // stay blocked in create() for a frame.
    stateOf(src).queue->setFlushing(true);
    return TRUE;
}

gboolean unlockStop(GstBaseSrc* src) {
    stateOf(src).queue->setFlushing(false);
    return TRUE;
}

}  // namespace

static void ky_host_base_src_class_init(KyHostBaseSrcClass* klass) {
    GObjectClass* object = G_OBJECT_CLASS(klass);
    object->set_property = setProperty;
    object->get_property = getProperty;
    object->finalize = finalize;
    ky::gst::installHostProperties(object);

    GstBaseSrcClass* base = GST_BASE_SRC_CLASS(klass);
    base->start = start;
    base->stop = stop;
    base->unlock = unlock;
    base->unlock_stop = unlockStop;
}

static void ky_host_base_src_init(KyHostBaseSrc* src) {
    src->state = new KyHostBaseSrcState;
    // A live source produces no data in PAUSED, so the pipeline does not wait for it to preroll.
    gst_base_src_set_live(GST_BASE_SRC(src), TRUE);
    gst_base_src_set_format(GST_BASE_SRC(src), GST_FORMAT_TIME);
}

void ky_host_base_src_set_queue(KyHostBaseSrc* src, std::shared_ptr<ky::gst::StreamQueue> queue) {
    src->state->queue = std::move(queue);
}

GstFlowReturn ky_host_base_src_stopped(KyHostBaseSrc* src, ky::gst::StreamQueue::Stop why) {
    using Stop = ky::gst::StreamQueue::Stop;
    switch (why) {
        case Stop::Finished:
            return GST_FLOW_EOS;
        case Stop::Lost:
            // Posted before returning, so the cause reaches the bus ahead of the base class's
            // generic streaming error.
            GST_ELEMENT_ERROR(
                src, RESOURCE, READ,
                ("The broadcaster was lost: it went away without finishing the broadcast"),
                ("its connection ended and it did not come back within %.0f s, or it sent nothing "
                 "for %.0f s",
                 KYScreenShareHost::kLostBroadcastGrace, KYScreenShareHost::kSilentBroadcasterLimit));
            return GST_FLOW_ERROR;
        case Stop::Flushing:
        case Stop::None:
            break;
    }
    return GST_FLOW_FLUSHING;
}
