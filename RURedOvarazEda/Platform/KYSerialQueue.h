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
    /// Queues `work` to run no earlier than `seconds` from now and returns at once.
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
