#pragma once
// KyHostBaseSrc: what both elements are, an abstract live push source on the process's one host. It owns
// the host properties ("app-group", "debug") and the element's frame queue: it joins the host with the
// queue when it starts, leaves it when it stops, and wakes a waiting create() when the element flushes
// or goes down. A subclass gives its queue at init and chains up when it overrides start.

#include <gst/base/gstpushsrc.h>

#include <memory>

#include "KYGstHostHub.h"

namespace ky::gst {

/// An element's queue, as its base class runs it.
class StreamQueue : public HostListener {
public:
    /// Why the queue gave out no frame.
    enum class Stop { None, Finished, Lost, Flushing };
    /// While flushing, a waiting streaming thread returns at once.
    virtual void setFlushing(bool flushing) = 0;
    /// Empty and open again, for a new start.
    virtual void reset() = 0;
};

}  // namespace ky::gst

struct KyHostBaseSrcState;
struct KyHostBaseSrc {
    GstPushSrc parent;
    KyHostBaseSrcState* state;
};
struct KyHostBaseSrcClass {
    GstPushSrcClass parent_class;
};

GType ky_host_base_src_get_type(void);

/// Gives `src` the queue it streams from; once, from the subclass's instance init.
void ky_host_base_src_set_queue(KyHostBaseSrc* src, std::shared_ptr<ky::gst::StreamQueue> queue);

/// What create() returns when the queue gave out no frame for `why` (not Stop::None): EOS for a finish,
/// an element error naming the cause for a loss.
GstFlowReturn ky_host_base_src_stopped(KyHostBaseSrc* src, ky::gst::StreamQueue::Stop why);
