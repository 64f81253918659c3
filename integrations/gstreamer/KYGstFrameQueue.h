#pragma once
// ky::gst::FrameQueue: the frames the host hands one element, waiting for its streaming thread. The host's
// threads push and never wait; a full queue drops its oldest frame (a live source sheds, it does not hold
// the link up) and marks the next frame it gives out as coming after a drop, as it does after the stream
// broke. The broadcast's end comes out after the frames before it. Any thread.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include "KYGstHostSrcBase.h"
#include "KYGstRunningTime.h"

namespace ky::gst {

template <class Frame>
class FrameQueue : public StreamQueue {
public:
    struct Next {
        std::shared_ptr<Frame> frame;
        std::int64_t arrivedNs = 0;  // CLOCK_MONOTONIC when the host handed it over
        bool afterDrop = false;      // frames were dropped (or never came) before this one
        Stop stop = Stop::None;
    };

    explicit FrameQueue(std::size_t capacity) : capacity_(capacity) {}

    void push(std::shared_ptr<Frame> frame) {
        std::lock_guard lock(mutex_);
        if (ended_ != Stop::None) return;
        if (frames_.size() == capacity_) {
            frames_.pop_front();
            dropped_ = true;
        }
        frames_.push_back({std::move(frame), monotonicNs()});
        ready_.notify_one();
    }

    /// A frame, or the reason there is none: waits until one of them is there.
    Next pop() {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return flushing_ || !frames_.empty() || ended_ != Stop::None; });
        Next next;
        if (flushing_ || frames_.empty()) {
            next.stop = flushing_ ? Stop::Flushing : ended_;
            return next;
        }
        next.frame = std::move(frames_.front().frame);
        next.arrivedNs = frames_.front().arrivedNs;
        next.afterDrop = std::exchange(dropped_, false);
        frames_.pop_front();
        return next;
    }

    void setFlushing(bool flushing) override {
        std::lock_guard lock(mutex_);
        flushing_ = flushing;
        ready_.notify_all();
    }

    void reset() override {
        std::lock_guard lock(mutex_);
        frames_.clear();
        ended_ = Stop::None;
        dropped_ = false;
    }

    void broadcastFinished() override { end(Stop::Finished); }
    void broadcastLost() override { end(Stop::Lost); }
    void streamBroke() override {
        std::lock_guard lock(mutex_);
        dropped_ = true;
    }

private:
    struct Queued {
        std::shared_ptr<Frame> frame;
        std::int64_t arrivedNs;
    };

    // The first end heard counts: a loss is followed by a finish.
    void end(Stop why) {
        std::lock_guard lock(mutex_);
        if (ended_ == Stop::None) ended_ = why;
        ready_.notify_all();
    }

    const std::size_t capacity_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Queued> frames_;
    Stop ended_ = Stop::None;
    bool dropped_ = false;
    bool flushing_ = false;
};

}  // namespace ky::gst
