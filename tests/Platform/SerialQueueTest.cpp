#include "Platform/Linux/KYThreadSerialQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "Support/Eventually.h"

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

TEST(SerialQueueTest, SyncWaitsForTheClosureAndRunsInlineFromTheQueueItself) {
    auto queue = ThreadSerialQueue::make("test.sync");
    std::thread::id ran;
    queue->sync([&] { ran = std::this_thread::get_id(); });
    EXPECT_NE(ran, std::this_thread::get_id());
    EXPECT_FALSE(queue->isCurrent());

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

}  // namespace
}  // namespace ky
