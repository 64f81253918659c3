// The check behind "on queue X only": silent on the queue, and off it fatal where tests run (debug and
// sanitizer builds) or one log line in a release build, after which the caller goes on.

#include "RURedOvarazEda/Platform/KYQueueCheck.h"

#include <gtest/gtest.h>

#include <memory>

#include "RURedOvarazEda/Platform/KYPlatform.h"
#include "RURedOvarazEda/Platform/Linux/KYThreadSerialQueue.h"
#include "Support/FakePlatform.h"

namespace ky {
namespace {

class QueueCheckTest : public ::testing::Test {
protected:
    std::shared_ptr<test::RecordingLog> log = std::make_shared<test::RecordingLog>();
    ScopedPlatform platform;
    SerialQueuePtr queue = ThreadSerialQueue::make("test.rule");

    void SetUp() override { platform->logSink = log; }
};

TEST_F(QueueCheckTest, OnItsQueueOrWithNoQueueTheCheckIsSilent) {
    queue->sync([&] { expectOnQueue(queue.get(), "onTheQueue"); });
    expectOnQueue(nullptr, "noQueueYet");
    EXPECT_TRUE(log->lines().empty());
}

TEST_F(QueueCheckTest, OffItsQueueTheCheckFailsWhereTestsRunAndLogsOtherwise) {
    if (queueChecksAreFatal()) {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        EXPECT_DEATH(expectOnQueue(queue.get(), "offTheQueue"), "");
    } else {
        expectOnQueue(queue.get(), "offTheQueue");
        EXPECT_EQ(log->count("offTheQueue called off its queue test.rule"), 1u);
    }
}

}  // namespace
}  // namespace ky
