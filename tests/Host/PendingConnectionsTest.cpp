// The connections waiting for their first line: a bounded set where a full set closes one drawn at
// random among the waiting ones and the newcomer, so a flood cannot push out by order alone a broadcaster
// that connected before it.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "RURedOvarazEda/Host/KYPendingConnections.h"
#include "Support/ScriptedSocket.h"

namespace ky {
namespace {

using test::ScriptedSocket;

AsyncSocketPtr connection() {
    return std::make_shared<ScriptedSocket>(std::weak_ptr<AsyncSocketDelegate>(), nullptr);
}

// A full set whose draws are `drawn`, in turn.
struct FullSet {
    explicit FullSet(std::vector<std::size_t> drawn)
        : pending([this, drawn](std::size_t count) {
              EXPECT_EQ(count, PendingConnections::kCapacity + 1)
                  << "drawn among the waiting and the newcomer";
              return drawn.at(draws++);
          }) {
        for (std::size_t i = 0; i < PendingConnections::kCapacity; ++i) {
            waiting.push_back(connection());
            EXPECT_EQ(pending.add(waiting.back()), nullptr);
        }
    }
    std::size_t draws = 0;
    std::vector<AsyncSocketPtr> waiting;
    PendingConnections pending;
};

TEST(PendingConnectionsTest, AFullSetClosesTheDrawnOneAndTheNewcomerTakesItsPlace) {
    constexpr std::size_t kNewcomer = PendingConnections::kCapacity;
    for (std::size_t drawn : {std::size_t{0}, std::size_t{7}, kNewcomer - 1, kNewcomer}) {
        FullSet set({drawn});
        AsyncSocketPtr newcomer = connection();
        const AsyncSocketPtr closed = set.pending.add(newcomer);
        EXPECT_EQ(closed, drawn == kNewcomer ? newcomer : set.waiting[drawn]) << drawn;
        EXPECT_EQ(set.pending.size(), PendingConnections::kCapacity);
        EXPECT_EQ(set.pending.take(*closed), nullptr) << "the closed one no longer waits";
        if (drawn != kNewcomer) {
            EXPECT_EQ(set.pending.take(*newcomer), newcomer) << drawn;
        }
    }
}

TEST(PendingConnectionsTest, TakenConnectionsLeaveRoomAndTakeAllEmptiesTheSet) {
    FullSet set({});
    EXPECT_EQ(set.pending.take(*set.waiting[3]), set.waiting[3]);
    EXPECT_EQ(set.pending.take(*set.waiting[3]), nullptr);
    EXPECT_EQ(set.pending.add(connection()), nullptr) << "room for one without a draw";
    EXPECT_EQ(set.pending.takeAll().size(), PendingConnections::kCapacity);
    EXPECT_EQ(set.pending.size(), 0u);
    EXPECT_EQ(set.draws, 0u);
}

// Evicting the oldest would close a broadcaster after kCapacity strangers every time; at random it
// outlives them in (16/17)^16, about 38%, of the floods.
TEST(PendingConnectionsTest, WithTheSystemsDrawAWaitingConnectionOftenOutlivesAsManyStrangers) {
    constexpr int kFloods = 1000;
    int outlived = 0;
    for (int flood = 0; flood < kFloods; ++flood) {
        PendingConnections pending;
        for (std::size_t i = 0; i + 1 < PendingConnections::kCapacity; ++i) pending.add(connection());
        AsyncSocketPtr broadcaster = connection();
        pending.add(broadcaster);
        for (std::size_t i = 0; i < PendingConnections::kCapacity; ++i) pending.add(connection());
        outlived += pending.take(*broadcaster) != nullptr;
    }
    EXPECT_GT(outlived, kFloods / 4);
    EXPECT_LT(outlived, kFloods / 2);
}

}  // namespace
}  // namespace ky
