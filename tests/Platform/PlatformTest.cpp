/*
 * Checks that the current platform can be swapped for a scope and comes back afterwards, that the
 * default services give real readings and stay usable while the process exits, and that log lines
 * are formatted as expected. Tests that replace a service do it through a ScopedPlatform, whose
 * end restores what was there before, so they leave nothing behind for the next test. The exit and
 * fork cases need a second process, which reports its result through its exit code.
 */
#include "RURedOvarazEda/Platform/KYPlatform.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "RURedOvarazEda/Platform/KYLog.h"
#include "RURedOvarazEda/Platform/Linux/KYProcStatmMemory.h"
#include "Support/FakePlatform.h"
#include "tools/ChildProcess.h"

namespace ky {
namespace {

TEST(PlatformTest, ScopedPlatformReplacesServicesAndRestoresThePreviousOnes) {
    const Platform* before = &Platform::current();
    auto log = std::make_shared<test::RecordingLog>();
    auto clock = std::make_shared<test::ManualClock>();
    {
        ScopedPlatform outer;
        outer->logSink = log;
        EXPECT_EQ(&Platform::current().log(), log.get());
        // The outer scope changed only the log, so the clock must still be the very same object,
        // not an equal one.
        EXPECT_EQ(&Platform::current().clock(), &before->clock());  // untouched services carry over
        {
            ScopedPlatform inner;
            inner->mediaClock = clock;
            clock->seconds = 12.5;
            // 12.5 has an exact binary form, so comparing with == is sound here.
            EXPECT_EQ(Platform::current().clock().now(), 12.5);
            EXPECT_EQ(&Platform::current().log(), log.get());
        }
        EXPECT_NE(&Platform::current().clock(), clock.get());
    }
    // Compares addresses: after both scopes the platform in force is the original object itself.
    EXPECT_EQ(&Platform::current(), before);
}

TEST(PlatformTest, LinuxDefaultsMeasureRealThings) {
    const Platform& p = Platform::linuxDefaults();
    double a = p.clock().now();
    double b = p.clock().now();
    EXPECT_GT(a, 0);
    EXPECT_GE(b, a);
    EXPECT_GT(p.memory().residentBytes(), 1 << 20);
    EXPECT_TRUE(p.system().isIOS11OrLater());
    EXPECT_EQ(p.localization().localizedString("屏幕共享已结束。", "", ""), "屏幕共享已结束。");
    auto queue = p.makeSerialQueue("test.platform");
    // A plain bool is enough because sync returns only after the task has run.
    bool ran = false;
    queue->sync([&] { ran = true; });
    EXPECT_TRUE(ran);
}

// The reading is taken afresh each time, from the process asking: a block touched and unmapped shows in
// it, also in a forked child that inherited the parent's readings.
TEST(PlatformTest, TheDefaultsOutliveTheEndOfMainForThreadsStillRunning) {
    // Under the sanitizers a service destroyed at exit while a thread uses it fails the program.
    tools::ChildProcess peer;
    ASSERT_TRUE(peer.start({std::string(KY_PEER_DIR) + "/ExitWhileServicesRunPeer"}, "")) << peer.error();
    ASSERT_TRUE(peer.wait(20));
    // The peer returns 0 only once its task has begun on the library's thread, and 1 if that has
    // not happened within ten seconds. A 0 therefore also shows that the thread was started before
    // main ended.
    EXPECT_EQ(peer.exitCode(), 0);
}

TEST(PlatformTest, ResidentMemoryReadingFollowsTheProcessAlsoAfterAFork) {
    constexpr std::int64_t MiB = 1048576;
    constexpr std::size_t kBlock = 64 * MiB;
    ProcStatmMemory memory;
    const std::int64_t before = memory.residentBytes();
    ASSERT_GT(before, 0);
    void* block = mmap(nullptr, kBlock, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(block, MAP_FAILED);
    // Anonymous pages become resident only when written, so without this the mapping would hardly
    // change the reading.
    std::memset(block, 1, kBlock);
    const std::int64_t touched = memory.residentBytes();
    // Asks for 48 of the 64 MiB, which leaves room for other memory of the process being released
    // meanwhile.
    EXPECT_GE(touched - before, 48 * MiB);

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child inherits the block and the same memory object, then unmaps its own copy. A reading
    // still tied to the parent would not drop, giving exit code 1. It leaves by _exit so that the
    // parent's exit handlers and test reporting do not run twice.
    if (child == 0) {
        munmap(block, kBlock);
        _exit(memory.residentBytes() < touched - 32 * MiB ? 0 : 1);
    }
    // The value -1 means not yet reaped. The loop polls for up to 1000 times 10 ms, about ten
    // seconds, so a stuck child cannot hang the test.
    int status = -1;
    for (int i = 0; i < 1000 && waitpid(child, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // A child still running is killed and then reaped, which leaves no zombie and makes the check
    // below fail because it did not exit normally.
    if (status == -1) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child read the parent's memory";

    // The child's unmapping did not touch this process's mapping, so the drop is measured here
    // separately.
    munmap(block, kBlock);
    EXPECT_LT(memory.residentBytes(), touched - 32 * MiB);
}

TEST(LogTest, FormatsPrintfConversionsAndDescriptionsThroughTheSink) {
    ScopedPlatform scoped;
    auto log = std::make_shared<test::RecordingLog>();
    scoped->logSink = log;
    Value dict;
    dict.set("a", 1);
    KYLog("Server listen on port:%d", 8982);
    KYLog("didReadData length:%lu, json serialize failed:%@", 12ul,
          Error::withDescription("JSON", 3840, "bad"));
    KYLog("wrong size, desired data length:%@, received data length:%lu", Value(), 7ul);
    KYLog("appgroup : %@", std::string("group.x"));
    KYLog("Client Success %s", "-[KYScreenShareBroadcaster socket:didConnectToHost:port:]");
    KYLog("100%% of %@", dict);
    KYLog("mismatched %s %d", 5, "text");  // never undefined behaviour, whatever the arguments
    auto lines = log->lines();
    // Stops the test on a wrong count, because the lines are indexed below.
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[0], "Server listen on port:8982");
    EXPECT_EQ(lines[1],
              "didReadData length:12, json serialize failed:Error Domain=JSON Code=3840 \"bad\" "
              "UserInfo={NSLocalizedDescription=bad}");
    EXPECT_EQ(lines[2], "wrong size, desired data length:(null), received data length:7");
    EXPECT_EQ(lines[3], "appgroup : group.x");
    EXPECT_EQ(lines[4], "Client Success -[KYScreenShareBroadcaster socket:didConnectToHost:port:]");
    EXPECT_EQ(lines[5], "100% of {\n    a = 1;\n}");
    // Each mismatched argument is printed according to its own type, whatever the conversion asked
    // for.
    EXPECT_EQ(lines[6], "mismatched 5 text");
}

}  // namespace
}  // namespace ky
