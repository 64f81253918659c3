#pragma once
// ky::SerialQueue: a serial dispatch queue. Closures run one at a time, in the order queued, on the
// queue's own thread. Made by ky::Platform::makeSerialQueue; used from any thread.

#include <functional>
#include <memory>
#include <string>

namespace ky {

class SerialQueue {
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
    /// (the design never depends on the deadlock that dispatch_sync would give there).
    virtual void sync(const std::function<void()>& work) = 0;
    /// True on the queue's own thread, inside one of its closures.
    virtual bool isCurrent() const = 0;
    virtual const std::string& label() const = 0;
};

using SerialQueuePtr = std::shared_ptr<SerialQueue>;

}  // namespace ky
