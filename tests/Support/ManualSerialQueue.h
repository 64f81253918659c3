#pragma once
// A serial queue the test drives: async closures wait until runAll(); sync runs at once, inline, as on
// an idle queue. Single-threaded tests only.

#include <deque>

#include "Platform/KYSerialQueue.h"

namespace ky::test {

class ManualSerialQueue final : public SerialQueue {
public:
    explicit ManualSerialQueue(std::string label = "manual") : label_(std::move(label)) {}

    void async(std::function<void()> work) override { pending_.push_back(std::move(work)); }
    /// Delayed closures wait until runDelayed().
    void asyncAfter(double seconds, std::function<void()> work) override {
        (void)seconds;
        delayed_.push_back(std::move(work));
    }
    /// Runs the delayed closures queued so far; returns how many ran.
    std::size_t runDelayed() {
        std::deque<std::function<void()>> due;
        due.swap(delayed_);
        for (auto& work : due) sync(work);
        return due.size();
    }
    void sync(const std::function<void()>& work) override;
    bool isCurrent() const override { return running_ > 0; }
    const std::string& label() const override { return label_; }

    /// Runs queued closures, including those they queue, until none is left; returns how many ran.
    std::size_t runAll();
    std::size_t pendingCount() const { return pending_.size(); }

private:
    std::string label_;
    std::deque<std::function<void()>> pending_;
    std::deque<std::function<void()>> delayed_;
    int running_ = 0;
};

}  // namespace ky::test
