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
    void sync(const std::function<void()>& work) override;
    bool isCurrent() const override { return running_ > 0; }
    const std::string& label() const override { return label_; }

    /// Runs queued closures, including those they queue, until none is left; returns how many ran.
    std::size_t runAll();
    std::size_t pendingCount() const { return pending_.size(); }

  private:
    std::string label_;
    std::deque<std::function<void()>> pending_;
    int running_ = 0;
};

}  // namespace ky::test
