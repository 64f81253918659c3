#include "RURedOvarazEda/Platform/Linux/KYThreadSerialQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "RURedOvarazEda/Platform/Linux/KYAsioLoop.h"
#include "Support/Eventually.h"
#include "Support/FakePlatform.h"
#include "Support/ManualSerialQueue.h"
#include "Support/ProcessUsage.h"

namespace ky {
namespace {

TEST(SerialQueueTest, RunsClosuresOneAtATimeInTheOrderQueuedFromManyThreads) {
    auto queue = ThreadSerialQueue::make("test.order");
    std::vector<int> seen[4];
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    std::vector<std::thread> producers;
    for (int t = 0; t < 4; ++t)
        producers.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i)
                queue->async([&, t, i] {
                    if (running.fetch_add(1) != 0) overlapped = true;
                    seen[t].push_back(i);
                    running.fetch_sub(1);
                });
        });
    for (auto& p : producers) p.join();
    queue->sync([] {});
    EXPECT_FALSE(overlapped);
    for (auto& s : seen) {
        ASSERT_EQ(s.size(), 500u);
        for (int i = 0; i < 500; ++i) EXPECT_EQ(s[static_cast<std::size_t>(i)], i);
    }
}

TEST(SerialQueueTest, SyncWaitsBehindAClosureUnderWayAndRunsInlineOnAnIdleQueueOrFromTheQueueItself) {
    auto queue = ThreadSerialQueue::make("test.sync");
    std::thread::id ran;
    queue->sync([&] { ran = std::this_thread::get_id(); });
    EXPECT_EQ(ran, std::this_thread::get_id()) << "an idle queue runs sync's closure on the caller's thread";
    EXPECT_FALSE(queue->isCurrent());

    // Behind a closure under way, sync waits for it, and its own closure follows on the queue's thread.
    std::atomic<bool> started{false}, release{false}, holderDone{false};
    queue->async([&] {
        started = true;
        test::eventually([&] { return release.load(); });
        holderDone = true;
    });
    ASSERT_TRUE(test::eventually([&] { return started.load(); }));
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        release = true;
    });
    bool ranAfterHolder = false;
    queue->sync([&] {
        ran = std::this_thread::get_id();
        ranAfterHolder = holderDone;
    });
    releaser.join();
    EXPECT_TRUE(ranAfterHolder);
    EXPECT_NE(ran, std::this_thread::get_id());

    bool innerRan = false, innerWasCurrent = false;
    queue->sync([&] {
        queue->sync([&] {  // would deadlock with dispatch_sync; here it runs at once
            innerRan = true;
            innerWasCurrent = queue->isCurrent();
        });
    });
    EXPECT_TRUE(innerRan);
    EXPECT_TRUE(innerWasCurrent);
    EXPECT_EQ(queue->label(), "test.sync");
}

// The library's threads that run work handed to them, the serial queue's and the asio loop's: a task that
// throws is logged with one line and dropped, and the thread goes on with the next; what the work given
// to a waiting call throws is that caller's, as it would be were the work run inline.
TEST(LibraryThreadTest, ATaskThatThrowsIsLoggedOnceAndDroppedAndTheThreadGoesOn) {
    ScopedPlatform platform;
    auto log = std::make_shared<test::RecordingLog>();
    platform->logSink = log;
    auto queue = ThreadSerialQueue::make("test.throws");
    struct WorkThread {
        std::string name;
        std::function<void(std::function<void()>)> post;
        std::function<void(const std::function<void()>&)> wait;
    };
    const WorkThread threads[] = {
        {"test.throws", [&](std::function<void()> w) { queue->async(std::move(w)); },
         [&](const std::function<void()>& w) { queue->sync(w); }},
        {"ky.asio", [](std::function<void()> w) { AsioLoop::shared().post(std::move(w)); },
         [](const std::function<void()>& w) { AsioLoop::shared().runSync(w); }},
    };
    for (const WorkThread& thread : threads) {
        SCOPED_TRACE(thread.name);
        log->clear();
        std::atomic<bool> ranAfter{false};
        thread.post([] { throw std::runtime_error("boom"); });
        thread.post([] { throw 42; });
        thread.post([&] { ranAfter = true; });
        thread.wait([] {});
        EXPECT_TRUE(ranAfter);
        EXPECT_EQ(log->count(thread.name + ": a task threw and was dropped: boom"), 1u);
        EXPECT_EQ(log->count(thread.name + ": a task threw and was dropped"), 1u);

        EXPECT_THROW(thread.wait([] { throw std::runtime_error("the caller's"); }), std::runtime_error);
        EXPECT_FALSE(log->contains("the caller's"));
        bool ranLast = false;
        thread.wait([&] { ranLast = true; });
        EXPECT_TRUE(ranLast);
    }
}

TEST(SerialQueueTest, DroppingTheQueueRunsWhatWasQueuedAndMayHappenFromItsOwnClosure) {
    std::atomic<int> count{0};
    {
        auto queue = ThreadSerialQueue::make("test.drain");
        for (int i = 0; i < 100; ++i)
            queue->async([&] {
                std::this_thread::sleep_for(std::chrono::microseconds(10));
                ++count;
            });
    }
    EXPECT_EQ(count.load(), 100);

    std::atomic<bool> queued{false}, released{false};
    auto holder = std::make_shared<std::shared_ptr<ThreadSerialQueue>>(ThreadSerialQueue::make("test.self"));
    (*holder)->async([holder, &queued, &released] {
        // Wait until async() has returned: nobody may call into a queue that is being destroyed.
        test::eventually([&] { return queued.load(); });
        holder->reset();  // the last reference goes inside the queue's own closure
        released = true;
    });
    queued = true;
    EXPECT_TRUE(test::eventually([&] { return released.load(); }));
}

// ---- Delayed closures, on the real queue and on the fake ----

// What closures recorded, from whichever thread they ran on.
class Log {
public:
    void add(std::string entry, double at = 0) {
        std::lock_guard lock(mutex_);
        entries_.push_back(std::move(entry));
        times_.push_back(at);
    }
    std::vector<std::string> entries() const {
        std::lock_guard lock(mutex_);
        return entries_;
    }
    std::vector<double> times() const {
        std::lock_guard lock(mutex_);
        return times_;
    }
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return entries_.size();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> entries_;
    std::vector<double> times_;
};

// A queue and its clock. On the fake, time passes only when told; the real queue's passes by itself.
class TimedQueue {
public:
    virtual ~TimedQueue() = default;
    virtual SerialQueue& queue() = 0;
    /// Seconds since the queue was made, by the queue's own clock.
    virtual double elapsed() const = 0;
    /// Lets `seconds` pass and what is due run; the real queue waits (bounded) until `done` holds.
    /// Whether `done` holds then.
    virtual bool pass(double seconds, const std::function<bool()>& done) = 0;
    /// Destroys the queue.
    virtual void drop() = 0;
    /// Keeps the queue from being idle until release(): a closure queued and not run on the fake, one
    /// under way on the real queue.
    virtual void holdBusy() = 0;
    virtual void release() = 0;
};

class ManualTimedQueue final : public TimedQueue {
public:
    SerialQueue& queue() override { return *queue_; }
    double elapsed() const override { return queue_->now(); }
    bool pass(double seconds, const std::function<bool()>& done) override {
        queue_->advance(seconds);
        return done();
    }
    void drop() override { queue_.reset(); }
    void holdBusy() override {
        queue_->async([] {});
    }
    void release() override { queue_->runAll(); }

private:
    std::unique_ptr<test::ManualSerialQueue> queue_ = std::make_unique<test::ManualSerialQueue>("test.fake");
};

class ThreadTimedQueue final : public TimedQueue {
public:
    SerialQueue& queue() override { return *queue_; }
    double elapsed() const override {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    }
    bool pass(double, const std::function<bool()>& done) override { return test::eventually(done); }
    // A destructor that waited for the closures not yet due would not return within the bound.
    void drop() override {
        test::finishesWithin(
            std::chrono::seconds(10), [&] { queue_.reset(); }, "dropping a queue with a delayed closure");
    }
    void holdBusy() override {
        held_ = released_ = false;
        queue_->async([this] {
            held_ = true;
            test::eventually([this] { return released_.load(); });
        });
        test::eventually([this] { return held_.load(); });
    }
    void release() override {
        released_ = true;
        queue_->sync([] {});
    }

private:
    const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    std::shared_ptr<ThreadSerialQueue> queue_ = ThreadSerialQueue::make("test.timed");
    std::atomic<bool> held_{false}, released_{false};
};

class DelayedClosureTest : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        if (GetParam() == "fake")
            timed_ = std::make_unique<ManualTimedQueue>();
        else
            timed_ = std::make_unique<ThreadTimedQueue>();
    }
    SerialQueue& queue() { return timed_->queue(); }
    std::function<void()> record(std::string entry) {
        return [this, entry = std::move(entry)] { log_.add(entry, timed_->elapsed()); };
    }

    Log log_;  // outlives the queue, whose closures write to it
    std::unique_ptr<TimedQueue> timed_;
};

TEST_P(DelayedClosureTest, DelayedClosuresRunByDeadlineBehindWhatIsQueuedAlready) {
    queue().asyncAfter(0.3, record("a"));
    queue().asyncAfter(0.1, record("b"));
    queue().asyncAfter(0.2, record("c"));
    queue().asyncAfter(0.1, record("d"));  // the same deadline as b: after it, as queued
    queue().async(record("e"));
    queue().asyncAfter(0, record("f"));  // no delay is async
    queue().asyncAfter(-1, record("g"));
    ASSERT_TRUE(timed_->pass(0.3, [&] { return log_.size() == 7; }));
    EXPECT_EQ(log_.entries(), (std::vector<std::string>{"e", "f", "g", "b", "d", "c", "a"}));
}

TEST_P(DelayedClosureTest, ADelayedClosureNeverRunsBeforeItsTime) {
    const double delays[] = {0.05, 0.15, 0.25};
    std::vector<double> queuedAt;
    for (double delay : delays) {
        queuedAt.push_back(timed_->elapsed());
        queue().asyncAfter(delay, record(std::to_string(delay)));
    }
    ASSERT_TRUE(timed_->pass(0.1, [&] { return log_.size() >= 1; }));
    ASSERT_TRUE(timed_->pass(0.15, [&] { return log_.size() == 3; }));
    std::vector<double> ranAt = log_.times();
    for (std::size_t i = 0; i < 3; ++i) EXPECT_GE(ranAt[i], queuedAt[i] + delays[i]) << "delay " << delays[i];
}

TEST_P(DelayedClosureTest, AShortDelayDoesNotWaitBehindALongerOne) {
    queue().asyncAfter(60, record("long"));
    queue().asyncAfter(0.05, record("short"));
    ASSERT_TRUE(timed_->pass(0.05, [&] { return log_.size() == 1; }));
    EXPECT_EQ(log_.entries(), (std::vector<std::string>{"short"}));
}

TEST_P(DelayedClosureTest, DroppingTheQueueDropsWhatIsNotDueAndReleasesItsCaptures) {
    auto captured = std::make_shared<int>(0);
    queue().asyncAfter(60, [captured, run = record("late")] { run(); });
    queue().async(record("now"));
    ASSERT_TRUE(timed_->pass(0, [&] { return log_.size() == 1; }));
    timed_->drop();
    EXPECT_EQ(captured.use_count(), 1) << "the dropped closure still holds what it captured";
    EXPECT_EQ(log_.entries(), (std::vector<std::string>{"now"}));
}

TEST_P(DelayedClosureTest, SyncAndIsCurrentAreUnaffectedByClosuresWaitingForTheirTime) {
    queue().asyncAfter(60, record("late"));
    bool ran = false;
    queue().sync([&] { ran = true; });
    EXPECT_TRUE(ran);
    EXPECT_FALSE(queue().isCurrent());
    std::atomic<bool> currentInside{false};
    queue().asyncAfter(0.05, [&] {
        currentInside = queue().isCurrent();
        log_.add("inside");
    });
    ASSERT_TRUE(timed_->pass(0.05, [&] { return log_.size() == 1; }));
    EXPECT_TRUE(currentInside);
    EXPECT_FALSE(queue().isCurrent());
    EXPECT_EQ(log_.entries(), (std::vector<std::string>{"inside"}));
}

INSTANTIATE_TEST_SUITE_P(FakeAndReal, DelayedClosureTest, ::testing::Values("fake", "thread"),
                         [](const ::testing::TestParamInfo<std::string>& row) { return row.param; });

// runIfIdle, on the fake and the real queue alike.
using IdleQueueTest = DelayedClosureTest;

TEST_P(IdleQueueTest, AnIdleQueueRunsTheClosureAtOnceOnTheCallersThreadAsItsOwn) {
    std::thread::id ranOn;
    bool currentInside = false, nestedSyncInline = false;
    EXPECT_TRUE(queue().runIfIdle([&] {
        ranOn = std::this_thread::get_id();
        currentInside = queue().isCurrent();
        queue().async(record("queued inside, 1"));
        queue().async(record("queued inside, 2"));
        queue().sync([&] { nestedSyncInline = log_.size() == 0; });
        log_.add("lent", timed_->elapsed());
    }));
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    EXPECT_TRUE(currentInside);
    EXPECT_TRUE(nestedSyncInline) << "a sync inside ran behind the closures queued before it";
    EXPECT_FALSE(queue().isCurrent());
    ASSERT_TRUE(timed_->pass(0, [&] { return log_.size() == 3; }));
    EXPECT_EQ(log_.entries(), (std::vector<std::string>{"lent", "queued inside, 1", "queued inside, 2"}));

    // What the closure throws stays with the queue, which is idle again afterwards.
    EXPECT_TRUE(queue().runIfIdle([] { throw std::runtime_error("dropped"); }));
    EXPECT_TRUE(queue().runIfIdle(record("after the throw")));
    EXPECT_EQ(log_.size(), 4u);
    EXPECT_FALSE(queue().runIfIdle(nullptr));
}

TEST_P(IdleQueueTest, AQueueThatHoldsOrRunsAClosureRunsNothingForTheCaller) {
    timed_->holdBusy();
    EXPECT_FALSE(queue().runIfIdle(record("refused while busy")));
    queue().async(record("queued"));
    timed_->release();
    ASSERT_TRUE(timed_->pass(0, [&] { return log_.size() == 1; }));

    std::atomic<int> fromInside{-1};
    queue().async([&] { fromInside = queue().runIfIdle(record("refused from inside")) ? 1 : 0; });
    ASSERT_TRUE(timed_->pass(0, [&] { return fromInside.load() != -1; }));
    EXPECT_EQ(fromInside.load(), 0);
    EXPECT_EQ(log_.entries(), (std::vector<std::string>{"queued"}));
}

INSTANTIATE_TEST_SUITE_P(FakeAndReal, IdleQueueTest, ::testing::Values("fake", "thread"),
                         [](const ::testing::TestParamInfo<std::string>& row) { return row.param; });

// While lent, the real queue's own thread runs nothing: what other threads queue meanwhile (a sync too)
// waits for the lent closure, then runs in order on the queue's thread. A queue dropped inside the lent
// closure ends once the closure is done, after what was queued before.
TEST(SerialQueueTest, WhileLentTheQueuesThreadWaitsAndWhatOthersQueueMeanwhileFollowsInOrder) {
    auto queue = ThreadSerialQueue::make("test.lent");
    Log log;
    std::thread::id queueThread;
    std::atomic<bool> othersQueued{false};
    std::thread other;
    ASSERT_TRUE(queue->runIfIdle([&] {
        other = std::thread([&] {
            queue->async([&] {
                queueThread = std::this_thread::get_id();
                log.add("async", 0);
            });
            othersQueued = true;
            queue->sync([&] { log.add("sync", 0); });
        });
        ASSERT_TRUE(test::eventually([&] { return othersQueued.load(); }));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // time for the queue's thread to err
        log.add("lent", 0);
    }));
    other.join();
    EXPECT_EQ(log.entries(), (std::vector<std::string>{"lent", "async", "sync"}));
    EXPECT_NE(queueThread, std::this_thread::get_id());

    std::atomic<int> ran{0};
    std::weak_ptr<ThreadSerialQueue> weak = queue;
    test::finishesWithin(
        std::chrono::seconds(10),
        [&] {
            ASSERT_TRUE(queue->runIfIdle([&] {
                for (int i = 0; i < 10; ++i) queue->async([&] { ++ran; });
                queue.reset();
            }));
        },
        "dropping a queue from its lent closure");
    EXPECT_TRUE(test::eventually([&] { return ran.load() == 10 && weak.expired(); }));
}

TEST(SerialQueueTest, ManyDelayedClosuresShareTheQueuesOneThread) {
    auto queue = ThreadSerialQueue::make("test.timers");
    queue->sync([] {});  // the thread is up
    const int threadsBefore = test::ProcessUsage::now().threads;
    constexpr int kTimers = 200;
    Log log;
    // Queued latest first: each new one is earlier than the deadline the thread waits for. The deadlines
    // count from one moment, so a slow machine queuing them does not reorder them.
    const auto base = std::chrono::steady_clock::now();
    for (int i = kTimers - 1; i >= 0; --i) {
        const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - base;
        queue->asyncAfter(0.3 + 0.001 * i - spent.count(), [&log, i] { log.add(std::to_string(i)); });
    }
    EXPECT_EQ(test::ProcessUsage::now().threads, threadsBefore);
    ASSERT_TRUE(test::eventually([&] { return log.size() == kTimers; }));
    std::vector<std::string> entries = log.entries();
    for (int i = 0; i < kTimers; ++i) EXPECT_EQ(entries[static_cast<std::size_t>(i)], std::to_string(i));
}

}  // namespace
}  // namespace ky
