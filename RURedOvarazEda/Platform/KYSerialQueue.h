#pragma once
// ky::SerialQueue: a serial dispatch queue. Closures run one at a time, in the order queued, on the
// queue's own thread; as with dispatch_sync, a closure given to an idle queue by sync or runIfIdle runs
// on the caller's thread instead, as the queue's closure, which spares two thread switches. Made by
// ky::Platform::makeSerialQueue; used from any thread.

#include <functional>
#include <memory>
#include <string>

#include "RURedOvarazEda/KYExport.h"

namespace ky {

class KY_EXPORT SerialQueue {
public:
    virtual ~SerialQueue() = default;
    /// Queues `work` and returns at once.
    virtual void async(std::function<void()> work) = 0;
    /// Queues `work` to run on the queue no earlier than `seconds` from now, and returns at once; 0 or
    /// less (or not a number) is the same as async. Once its time has come a delayed closure joins the
    /// queue as an async closure would then: behind the closures queued before it became due. Delayed
    /// closures become due in the order of their deadlines, those with the same deadline in the order
    /// queued. A closure whose time has not come when the queue is destroyed is dropped without
    /// running (what it captured is released); waiting for it costs no thread of its own.
    virtual void asyncAfter(double seconds, std::function<void()> work) = 0;
    /// Runs `work` on the queue and waits for it. Called from the queue itself it runs inline
    /// (the design never depends on the deadlock that dispatch_sync would give there); on an idle
    /// queue (see runIfIdle) it runs on the caller's thread; otherwise behind what is queued already.
    virtual void sync(const std::function<void()>& work) = 0;
    /// Runs `work` at once on the caller's thread, as one of the queue's closures, when the queue is
    /// idle: no closure under way or queued (nor a delayed one due), and the caller not inside one of its
    /// closures. True once it has run; false at once otherwise, without running it. Meanwhile isCurrent
    /// is true on the caller's thread, and closures queued (from any thread) wait for it, then run in
    /// order on the queue's thread. What it throws is logged and dropped, as a queued closure's is.
    virtual bool runIfIdle(const std::function<void()>& work) = 0;
    /// True inside one of the queue's closures, on the thread running it.
    virtual bool isCurrent() const = 0;
    virtual const std::string& label() const = 0;
};

using SerialQueuePtr = std::shared_ptr<SerialQueue>;

}  // namespace ky
