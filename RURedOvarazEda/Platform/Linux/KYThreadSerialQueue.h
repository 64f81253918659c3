#pragma once
// A serial dispatch queue on Linux: one thread with a FIFO of closures and a list of delayed ones by
// deadline, which the same thread waits for (a timed wait on its condition variable). An idle queue is
// lent to the thread of a sync or runIfIdle: its own thread runs nothing until that closure is done.
// Closures queued before the queue is dropped still run, and so do delayed ones due by then; the others
// are dropped.
// Dropping the queue from one of its own closures lets the thread end by itself. A delay beyond 1e9
// seconds is taken as 1e9 (some thirty years). A closure that throws is logged with one line naming the
// queue and dropped, and the queue goes on with the next; what the work given to sync throws is rethrown
// to sync's caller, as it would be were the work run inline.

#include <memory>

#include "RURedOvarazEda/Platform/KYSerialQueue.h"

namespace ky {

class ThreadSerialQueue final : public SerialQueue {
public:
    static std::shared_ptr<ThreadSerialQueue> make(const std::string& label);
    ~ThreadSerialQueue() override;

    void async(std::function<void()> work) override;
    void asyncAfter(double seconds, std::function<void()> work) override;
    void sync(const std::function<void()>& work) override;
    bool runIfIdle(const std::function<void()>& work) override;
    bool isCurrent() const override;
    const std::string& label() const override;

    struct State;

private:
    explicit ThreadSerialQueue(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

}  // namespace ky
