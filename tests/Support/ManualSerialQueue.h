#pragma once
// A serial queue the test drives, with a clock of its own that moves only when told: async closures
// wait until runAll(); delayed ones wait until advance() has brought the clock to their deadline. sync
// runs at once, inline, as on an idle queue; runIfIdle does so only when nothing is queued, due or
// running. Delayed closures still waiting when it goes are dropped.
// Single-threaded tests only.

#include <deque>
#include <map>

#include "RURedOvarazEda/Platform/KYSerialQueue.h"

namespace ky::test {

class ManualSerialQueue final : public SerialQueue {
public:
    explicit ManualSerialQueue(std::string label = "manual") : label_(std::move(label)) {}

    void async(std::function<void()> work) override { pending_.push_back(std::move(work)); }
    void asyncAfter(double seconds, std::function<void()> work) override;
    void sync(const std::function<void()>& work) override;
    bool runIfIdle(const std::function<void()>& work) override;
    bool isCurrent() const override { return running_ > 0; }
    const std::string& label() const override { return label_; }

    /// Runs queued closures, including those they queue, until none is left; returns how many ran.
    /// Delayed closures run only once due at the current time, which runAll does not move.
    std::size_t runAll();
    /// Moves the clock `seconds` ahead, stopping at each deadline on the way to run what is due there
    /// (with runAll), so each closure sees now() at its own deadline; returns how many ran.
    std::size_t advance(double seconds);
    /// The queue's own time, in seconds since it was made.
    double now() const { return now_; }
    std::size_t pendingCount() const { return pending_.size(); }
    std::size_t delayedCount() const { return delayed_.size(); }

private:
    std::string label_;
    std::deque<std::function<void()>> pending_;
    std::multimap<double, std::function<void()>> delayed_;  // by deadline, equal ones in the order queued
    double now_ = 0;
    int running_ = 0;
};

}  // namespace ky::test
