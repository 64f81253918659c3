// The notification center's contract, run against the in-process fake and the real center alike.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "RURedOvarazEda/Platform/Linux/KYSocketNotificationCenter.h"
#include "Support/Eventually.h"
#include "Support/NotificationRecorder.h"
#include "Support/SyncNotificationCenter.h"
#include "Support/TempFolder.h"

namespace ky {
namespace {

using test::NotificationRecorder;
using test::settle;
using namespace std::chrono_literals;

// Lets the same tests run against either implementation. The folder is the one place where a
// center may keep files; the fake ignores it.
struct CenterFactory {
    std::string name;
    std::function<std::shared_ptr<NotificationCenter>(const std::string& runtimeFolder)> make;
};

// Without this the test framework would print the parameter as raw bytes. It is found by
// argument-dependent lookup, so it has to stay in the namespace of CenterFactory.
void PrintTo(const CenterFactory& factory, std::ostream* out) {
    *out << factory.name;
}

class NotificationCenterConformance : public ::testing::TestWithParam<CenterFactory> {
protected:
    // Must stay above the center, which is made from its path and has to be destroyed before the
    // folder goes.
    test::TempFolder folder;
    std::shared_ptr<NotificationCenter> center = GetParam().make(folder.path());
};

TEST_P(NotificationCenterConformance, APostReachesEveryObserverOfThatNameWithNoObjectOrUserInfo) {
    NotificationRecorder both, onlyA, onlyC;
    both.observe(*center, "a");
    both.observe(*center, "b");
    onlyA.observe(*center, "a");
    onlyC.observe(*center, "c");
    center->postNotification("a");
    center->postNotification("b");
    // That onlyC heard nothing proves something only once the posts have had time to be delivered,
    // so settle comes before the checks.
    ASSERT_TRUE(settle(*center));
    EXPECT_EQ(both.names(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(onlyA.names(), (std::vector<std::string>{"a"}));
    EXPECT_TRUE(onlyC.names().empty());
    EXPECT_FALSE(both.sawObjectOrUserInfo());
    // The center is given the recorders' plain addresses and, as a fixture member, outlives these
    // locals. Each test therefore removes its recorders before it returns.
    center->removeEveryObserver(&both);
    center->removeEveryObserver(&onlyA);
    center->removeEveryObserver(&onlyC);
}

TEST_P(NotificationCenterConformance, AddingTheSameObserverAndNameAgainReplacesItsCallback) {
    NotificationRecorder recorder;
    center->addObserver(&recorder, &NotificationRecorder::record, "a");
    center->addObserver(&recorder, &NotificationRecorder::recordAgain, "a");
    center->postNotification("a");
    ASSERT_TRUE(settle(*center));
    // The single entry shows both halves of the rule: the "+" comes from the second callback, and
    // the first was not called as well.
    EXPECT_EQ(recorder.names(), (std::vector<std::string>{"+a"}));
    center->removeEveryObserver(&recorder);
}

TEST_P(NotificationCenterConformance, RemovingStopsJustThatNameOrEveryNameOfTheObserver) {
    NotificationRecorder one, every, other;
    for (NotificationRecorder* r : {&one, &every, &other}) {
        r->observe(*center, "a");
        r->observe(*center, "b");
    }
    // Both names are posted after the removals. The recorder one must lose only "a", every must
    // lose both, and other, which nobody removed, must lose nothing.
    center->removeObserver(&one, "a");
    center->removeEveryObserver(&every);
    center->postNotification("a");
    center->postNotification("b");
    ASSERT_TRUE(settle(*center));
    EXPECT_EQ(one.names(), (std::vector<std::string>{"b"}));
    EXPECT_TRUE(every.names().empty());
    EXPECT_EQ(other.names(), (std::vector<std::string>{"a", "b"}));

    every.observe(*center, "a");  // observing again after a removal works as the first time
    center->postNotification("a");
    ASSERT_TRUE(settle(*center));
    EXPECT_EQ(every.names(), (std::vector<std::string>{"a"}));
    center->removeEveryObserver(&one);
    center->removeEveryObserver(&every);
    center->removeEveryObserver(&other);
}

TEST_P(NotificationCenterConformance, EachPostersNotificationsArriveInTheOrderPosted) {
    constexpr int kPosters = 4, kEach = 50;
    NotificationRecorder recorder;
    // A notification carries nothing but its name, so poster and position are put into the name:
    // "p2.17" is post 17 of poster 2. The one recorder observes all 200 names.
    for (int t = 0; t < kPosters; ++t)
        for (int i = 0; i < kEach; ++i)
            recorder.observe(*center, "p" + std::to_string(t) + "." + std::to_string(i));
    std::vector<std::thread> posters;
    for (int t = 0; t < kPosters; ++t)
        posters.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i)
                center->postNotification("p" + std::to_string(t) + "." + std::to_string(i));
        });
    for (auto& p : posters) p.join();
    ASSERT_TRUE(recorder.waitForCount(kPosters * kEach));
    // Holds the next number expected from each poster. Posters may interleave freely: p0.0, p1.0,
    // p0.1 passes, but p0.1 before p0.0 fails.
    int next[kPosters] = {};
    for (const std::string& name : recorder.names()) {
        // Reads one digit, so kPosters cannot go above 10.
        int poster = name[1] - '0';
        EXPECT_EQ(name, "p" + std::to_string(poster) + "." + std::to_string(next[poster]));
        ++next[poster];
    }
    center->removeEveryObserver(&recorder);
}

TEST_P(NotificationCenterConformance, RemovalWaitsForACallbackAlreadyUnderWay) {
    NotificationRecorder slow;
    std::atomic<bool> entered{false}, finished{false};
    // The sleep keeps the callback running long enough for the removal to start inside it. Since
    // finished is set last, a removal that returned early would find it still false.
    slow.during = [&](NotificationCenter&, const std::string&) {
        entered = true;
        std::this_thread::sleep_for(200ms);
        finished = true;
    };
    slow.observe(*center, "slow");
    // The fake delivers on the poster's thread, the real center on its own: either way not this one.
    std::thread poster([&] { center->postNotification("slow"); });
    // Removing before the callback has begun would leave nothing to wait for, and the test would
    // not exercise the rule.
    ASSERT_TRUE(test::eventually([&] { return entered.load(); }));
    center->removeObserver(&slow, "slow");
    EXPECT_TRUE(finished) << "removeObserver returned while its callback was still running";
    poster.join();

    // A post after the removal must not be delivered, so the count stays at the one call that was
    // already running.
    center->postNotification("slow");
    ASSERT_TRUE(settle(*center));
    EXPECT_EQ(slow.count(), 1u);
}

TEST_P(NotificationCenterConformance, ACallbackMayRemoveItselfPostAndObserve) {
    NotificationRecorder once, pong;
    // The waiting that the test above asks of a removal cannot apply here: the callback would wait
    // for its own end and never return.
    once.during = [&](NotificationCenter& c, const std::string&) {
        c.removeObserver(&once, "ping");  // from inside its own delivery: returns at once
        pong.observe(c, "pong");
        c.postNotification("pong");
    };
    once.observe(*center, "ping");
    center->postNotification("ping");
    ASSERT_TRUE(pong.waitForCount(1));
    // If the removal had not taken effect, this second ping would add another entry to both
    // recorders, since each ping handled also posts a pong.
    center->postNotification("ping");
    ASSERT_TRUE(settle(*center));
    EXPECT_EQ(once.names(), (std::vector<std::string>{"ping"}));
    EXPECT_EQ(pong.names(), (std::vector<std::string>{"pong"}));
    center->removeEveryObserver(&pong);
}

// The last argument turns the factory's name into the test name's suffix, so names must be unique
// and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Centers, NotificationCenterConformance,
    ::testing::Values(CenterFactory{"SyncFake",
                                    [](const std::string&) {
                                        return std::make_shared<test::SyncNotificationCenter>();
                                    }},
                      CenterFactory{"UnixSockets",
                                    [](const std::string& folder) {
                                        return std::make_shared<SocketNotificationCenter>(folder);
                                    }}),
    [](const ::testing::TestParamInfo<CenterFactory>& p) { return p.param.name; });

}  // namespace
}  // namespace ky
