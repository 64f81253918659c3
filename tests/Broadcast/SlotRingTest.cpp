/*
 * Checks how a ring of four slots hands out places for frames and takes them back. A claim yields
 * a slot and a sequence, and is then either marked as sent, which makes it held, or abandoned,
 * which frees it at once. A held slot comes back through release, which needs both the slot and
 * its sequence to match. The tests walk through these steps in order and read the ring's counters
 * to see that a full ring drops frames and that a wrong release frees nothing.
 */
#include "RURedOvarazEda/Broadcast/KYSlotRing.h"

#include <gtest/gtest.h>

#include <set>

namespace ky::test {
namespace {

TEST(SlotRing, EachFrameTakesTheLowestFreeSlotWithAHigherSequence) {
    SlotRing ring(4);
    std::uint64_t last = 0;
    std::optional<SlotRing::Claim> held;
    // One frame held while the next is written, as a host that gives each back promptly: two slots serve.
    for (int frame = 0; frame < 12; ++frame) {
        const std::optional<SlotRing::Claim> claim = ring.claim();
        ASSERT_TRUE(claim);
        // The earlier frame goes back only after the new one is claimed, so the slots alternate:
        // frame 0 takes 0, frame 1 takes 1 while 0 is held, and frame 2 takes 0 again.
        EXPECT_EQ(claim->slot, held && held->slot == 0 ? 1u : 0u) << "frame " << frame;
        EXPECT_GT(claim->sequence, last);
        last = claim->sequence;
        ring.sent(*claim);
        if (held) {
            EXPECT_EQ(ring.release(held->slot, held->sequence), SlotRing::Release::Freed);
        }
        held = claim;
    }
    EXPECT_EQ(ring.slotsUsed(), 2u) << "the last two slots were never written";
    EXPECT_EQ(ring.framesDropped(), 0u);
    EXPECT_EQ(ring.heldCount(), 1u);
}

TEST(SlotRing, AHostThatNeverReleasesCostsDroppedFramesNeverAWaitOrAnotherSlot) {
    SlotRing ring(4);
    for (int i = 0; i < 4; ++i) ring.sent(*ring.claim());
    for (int i = 0; i < 1000; ++i) EXPECT_FALSE(ring.claim());
    EXPECT_EQ(ring.framesDropped(), 1000u);
    EXPECT_EQ(ring.heldCount(), 4u);
    EXPECT_EQ(ring.slotsUsed(), 4u);
    EXPECT_EQ(ring.slotCount(), 4u);
}

TEST(SlotRing, OneReleaseFreesJustItsSlotForTheNextFrame) {
    SlotRing ring(4);
    std::vector<SlotRing::Claim> claims;
    for (int i = 0; i < 4; ++i) {
        claims.push_back(*ring.claim());
        ring.sent(claims.back());
    }
    EXPECT_EQ(ring.release(claims[2].slot, claims[2].sequence), SlotRing::Release::Freed);
    const std::optional<SlotRing::Claim> next = ring.claim();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->slot, claims[2].slot);
    EXPECT_GT(next->sequence, claims[3].sequence);
    EXPECT_FALSE(ring.claim());
}

TEST(SlotRing, AFrameThatDidNotGoOutFreesItsSlotAndCannotBeReleased) {
    SlotRing ring(4);
    const SlotRing::Claim claim = *ring.claim();
    EXPECT_EQ(ring.release(claim.slot, claim.sequence), SlotRing::Release::NotHeld) << "being written";
    ring.abandon(claim);
    EXPECT_EQ(ring.release(claim.slot, claim.sequence), SlotRing::Release::NotHeld) << "free again";
    // None of these claims is sent or abandoned, so four different slot numbers mean that the
    // abandoned one is back in use.
    std::set<std::uint32_t> slots;
    for (int i = 0; i < 4; ++i) slots.insert(ring.claim()->slot);
    EXPECT_EQ(slots.size(), 4u) << "every slot was free again";
}

struct ReleaseCase {
    const char* name;
    std::int64_t slotShift;      // from the held slot
    std::int64_t sequenceShift;  // from its sequence
    bool twice;                  // the right release, then the same again
};

class ReleasesNotHeld : public ::testing::TestWithParam<ReleaseCase> {};

TEST_P(ReleasesNotHeld, AreCountedAndChangeNothing) {
    SlotRing ring(4);
    const SlotRing::Claim held = *ring.claim();
    ring.sent(held);
    // The only claim of a new ring is slot 0, so a shift of 4 names the first slot past the end
    // and a shift of 1 a slot that was not claimed.
    const auto slot = static_cast<std::uint32_t>(held.slot + GetParam().slotShift);
    // The sum is signed so that a shift of -1 gives the sequence just before the held one.
    const auto sequence =
        static_cast<std::uint64_t>(static_cast<std::int64_t>(held.sequence) + GetParam().sequenceShift);
    if (GetParam().twice) {
        ASSERT_EQ(ring.release(held.slot, held.sequence), SlotRing::Release::Freed);
    }
    EXPECT_EQ(ring.release(slot, sequence), SlotRing::Release::NotHeld);
    EXPECT_EQ(ring.releasesRefused(), 1u);
    EXPECT_EQ(ring.heldCount(), GetParam().twice ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Releases, ReleasesNotHeld,
    ::testing::Values(ReleaseCase{"OtherSequence", 0, 1, false}, ReleaseCase{"EarlierSequence", 0, -1, false},
                      ReleaseCase{"SlotOutOfRange", 4, 0, false}, ReleaseCase{"FreeSlot", 1, 0, false},
                      ReleaseCase{"GivenBackAlready", 0, 0, true}),
    [](const ::testing::TestParamInfo<ReleaseCase>& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace ky::test
