#pragma once
// A serial dispatch queue on Linux: one thread with a FIFO of closures. Closures queued before the
// queue is dropped still run; dropping it from one of its own closures lets the thread end by itself.

#include <memory>

#include "Platform/KYSerialQueue.h"

namespace ky {

class ThreadSerialQueue final : public SerialQueue {
public:
    static std::shared_ptr<ThreadSerialQueue> make(const std::string& label);
    ~ThreadSerialQueue() override;

    void async(std::function<void()> work) override;
    void asyncAfter(double seconds, std::function<void()> work) override;
    void sync(const std::function<void()>& work) override;
    bool isCurrent() const override;
    const std::string& label() const override;

    struct State;

private:
    explicit ThreadSerialQueue(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

}  // namespace ky
