/*
 * Checks how frames reach the host through shared memory instead of the socket stream. A ring's
 * region is adopted first; then each frame header names a ring, a slot and a sequence number, and
 * the receiver hands out bytes that lie in the region itself. When the last reference to those
 * bytes goes, a callback reports the slot as free, and the fixture collects these reports under a
 * lock. Two tables of bad frames and bad rings run against an adopted ring 5 and confirm that it
 * still takes a good frame afterwards.
 */
#include "RURedOvarazEda/Host/KYSlotReceiver.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "RURedOvarazEda/Core/KYErrorDomains.h"
#include "RURedOvarazEda/Link/KYFrameMessage.h"
#include "RURedOvarazEda/Link/KYScreenShareKeys.h"
#include "Support/HeapRegion.h"

namespace ky::test {
namespace {

// Writes the header out as a line and parses it back, so the receiver sees what survives the wire
// format. The payload is empty because frame bytes travel in the region.
FrameHeader asReceived(const Value& header) {
    return parseHeaderLine(buildFrameMessage(header, Data()).head.view()).header;
}

constexpr int kWidth = 64;
constexpr int kHeight = 48;
// Four slots, numbered 0 to 3.
const SlotLayout kLayout = *SlotLayout::of(kWidth, kHeight, 4);

// Sides and data size both come from `layout`, so the default fits the rings adopted here and
// another layout gives a mismatched frame. A SlotRef reads as ring, slot, sequence.
Value frameHeader(const SlotRef& ref, const SlotLayout& layout = kLayout) {
    Value info(Value::Dictionary{});
    info.set(KYScreenShareVideoFrameWidthKey, layout.width);
    info.set(KYScreenShareVideoFrameHeightKey, layout.height);
    return withSlot(makeVideoHeader(info, layout.slotBytes), ref);
}

class SlotReceiverTest : public ::testing::Test {
protected:
    // Guards `released`, since the callback runs on whichever thread drops a frame's last
    // reference.
    std::mutex mutex;
    std::vector<SlotRef> released;
    // Declared after the mutex and the list, so it is destroyed before them and its callback
    // cannot outlive what it writes to.
    SlotReceiver receiver{[this](const SlotRef& ref) {
        std::lock_guard<std::mutex> lock(mutex);
        released.push_back(ref);
    }};
    // Shared with the receiver on adoption, so a test can go on writing to it as a broadcaster
    // would.
    std::shared_ptr<HeapRegion> region = std::make_shared<HeapRegion>(kLayout.regionBytes);

    // Announces `ring` with kLayout's figures and passes the region along with it. The
    // announcement stays valid even when `memory` has another size or is unsealed.
    SlotReceiver::RingVerdict adopt(std::int64_t ring, std::shared_ptr<HeapRegion> memory, bool sealed = true,
                                    Error* error = nullptr) {
        return receiver.adoptRing(asReceived(makeSlotsHeader(ring, kLayout)),
                                  std::make_unique<PassedHeapRegion>(std::move(memory), sealed), error);
    }
    std::vector<SlotRef> releases() {
        std::lock_guard<std::mutex> lock(mutex);
        return released;
    }
};

TEST_F(SlotReceiverTest, AFrameIsTheSlotsOwnBytesAndItsLastReferenceGivesTheSlotBack) {
    ASSERT_EQ(adopt(1, region), SlotReceiver::RingVerdict::Adopted);
    // Written after the adoption: the receiver has to see it through the mapping, as nothing is
    // sent again.
    std::memset(region->writableBytes() + kLayout.offset(2), 0x5a, kLayout.slotBytes);
    SlotReceiver::Frame frame = receiver.takeFrame(asReceived(frameHeader({1, 2, 1})));
    ASSERT_EQ(frame.refused, MessageRefusal::None);
    EXPECT_EQ(frame.bytes.bytes(), region->bytes() + kLayout.offset(2)) << "no copy";
    EXPECT_EQ(frame.bytes.size(), kLayout.slotBytes);
    EXPECT_EQ(frame.bytes.bytes()[kLayout.slotBytes - 1], 0x5a);
    EXPECT_EQ(receiver.heldCount(), 1u);
    Data delegatesCopy = frame.bytes;
    frame.bytes = Data();
    EXPECT_TRUE(releases().empty()) << "the delegate still holds it";
    // The last reference is cleared inside the thread, so the release callback runs there; the
    // join makes sure it has finished before the list is read.
    std::thread([kept = std::move(delegatesCopy)]() mutable { kept = Data(); }).join();
    EXPECT_EQ(releases(), (std::vector<SlotRef>{{1, 2, 1}}));
    EXPECT_EQ(receiver.heldCount(), 0u);
}

TEST_F(SlotReceiverTest, AFrameHeldAcrossANewRingKeepsItsBytesAndIsReleasedInItsOwnRing) {
    ASSERT_EQ(adopt(1, region), SlotReceiver::RingVerdict::Adopted);
    region->writableBytes()[0] = 9;
    Data held = receiver.takeFrame(asReceived(frameHeader({1, 0, 1}))).bytes;
    ASSERT_FALSE(held.empty());
    auto next = std::make_shared<HeapRegion>(kLayout.regionBytes);
    ASSERT_EQ(adopt(2, next), SlotReceiver::RingVerdict::Adopted);
    region.reset();  // the broadcaster let go of its first ring; the frame keeps its mapping
    EXPECT_EQ(held.bytes()[0], 9);
    // Sequence 1 was already used in ring 1 and slot 0 is still held there. Both are accepted
    // here, so sequences and held slots count per ring.
    const SlotReceiver::Frame newer = receiver.takeFrame(asReceived(frameHeader({2, 0, 1})));
    EXPECT_EQ(newer.refused, MessageRefusal::None) << "slot 0 of the new ring is another slot";
    held = Data();
    // The release names ring 1 although ring 2 is current; otherwise the broadcaster would free a
    // slot whose frame is still in use.
    EXPECT_EQ(releases(), (std::vector<SlotRef>{{1, 0, 1}}));
}

struct FrameCase {
    const char* name;
    // A function, so the header is built when the row's test runs.
    std::function<Value()> header;
    MessageRefusal refused;
};

class RefusedFrames : public SlotReceiverTest, public ::testing::WithParamInterface<FrameCase> {};

// Ring 5 is current, slot 1 is held with sequence 10.
TEST_P(RefusedFrames, AreRefusedAsABadHeaderOrSizeAndChangeNothing) {
    ASSERT_EQ(adopt(5, region), SlotReceiver::RingVerdict::Adopted);
    // Must stay alive to the end of the test: dropping it would free slot 1 and change the held
    // count.
    const Data held = receiver.takeFrame(asReceived(frameHeader({5, 1, 10}))).bytes;
    ASSERT_FALSE(held.empty());
    const SlotReceiver::Frame frame = receiver.takeFrame(asReceived(GetParam().header()));
    EXPECT_EQ(frame.refused, GetParam().refused);
    EXPECT_TRUE(frame.bytes.empty());
    EXPECT_EQ(receiver.heldCount(), 1u);
    // Slot 2 with sequence 11 is what several rows were refused with, so a refusal must use up
    // neither the slot nor the sequence.
    EXPECT_EQ(receiver.takeFrame(asReceived(frameHeader({5, 2, 11}))).refused, MessageRefusal::None)
        << "the next frame that fits is taken";
}

// Rows that name a slot differ from the acceptable frame {5, 2, 11} in one respect, so the refusal
// can have no other cause.
INSTANTIATE_TEST_SUITE_P(
    Frames, RefusedFrames,
    ::testing::Values(FrameCase{"NoSlot",
                                [] { return makeVideoHeader(Value(Value::Dictionary{}), kLayout.slotBytes); },
                                MessageRefusal::BadHeader},
                      FrameCase{"EarlierRing",
                                [] {
                                    return frameHeader({4, 2, 11});
                                },
                                MessageRefusal::BadHeader},
                      FrameCase{"LaterRing",
                                [] {
                                    return frameHeader({6, 2, 11});
                                },
                                MessageRefusal::BadHeader},
                      FrameCase{"SlotOutOfRange",
                                [] {
                                    // The first number past the last slot, 3.
                                    return frameHeader({5, 4, 11});
                                },
                                MessageRefusal::BadHeader},
                      FrameCase{"SequenceRepeated",
                                [] {
                                    // Slot 2 is free, so only the sequence, equal to the last one
                                    // taken, is at fault.
                                    return frameHeader({5, 2, 10});
                                },
                                MessageRefusal::BadHeader},
                      FrameCase{"SequenceGoingBack",
                                [] {
                                    return frameHeader({5, 2, 3});
                                },
                                MessageRefusal::BadHeader},
                      FrameCase{"SlotTheHostHolds",
                                [] {
                                    // The sequence is new, but a second frame in slot 1 would
                                    // overwrite bytes a delegate may still be reading.
                                    return frameHeader({5, 1, 11});
                                },
                                MessageRefusal::BadHeader},
                      FrameCase{"OtherSides",
                                [] {
                                    // A packed I420 frame of 48 x 64 has as many bytes as one of
                                    // 64 x 48, 3072 + 2 * 768 = 4608, so the sides themselves have
                                    // to be compared.
                                    return frameHeader({5, 2, 11}, *SlotLayout::of(kHeight, kWidth, 4));
                                },
                                MessageRefusal::BadSize},
                      FrameCase{"OtherDataSize",
                                [] {
                                    Value header = frameHeader({5, 2, 11});
                                    // The sides still fit; only the announced size is one byte
                                    // short.
                                    header.set(KYScreenShareMediaFrameDataSizeKey, kLayout.slotBytes - 1);
                                    return header;
                                },
                                MessageRefusal::BadSize}),
    [](const ::testing::TestParamInfo<FrameCase>& row) { return std::string(row.param.name); });

TEST_F(SlotReceiverTest, AFrameBeforeAnyRingIsABadHeader) {
    EXPECT_EQ(receiver.takeFrame(asReceived(frameHeader({1, 0, 1}))).refused, MessageRefusal::BadHeader);
}

struct RingCase {
    const char* name;
    std::int64_t ring;        // the second ring's number; the first is 5
    std::int64_t slotCount;   // the second ring's
    std::size_t regionBytes;  // of the second ring's region; 0: none passed
    bool sealed;
    SlotReceiver::RingVerdict verdict;
    // Left at its default in the other rows, where the test does not look at it.
    SharedMemoryErrorCode error;  // for RegionRefused
};

class RefusedRings : public SlotReceiverTest, public ::testing::WithParamInterface<RingCase> {};

TEST_P(RefusedRings, LeaveTheCurrentRingInPlace) {
    ASSERT_EQ(adopt(5, region), SlotReceiver::RingVerdict::Adopted);
    const RingCase& c = GetParam();
    Value announcement = makeSlotsHeader(c.ring, kLayout);
    // Overrides the count alone; the other entries still describe kLayout.
    announcement.set(kSlotCountKey, c.slotCount);
    // Stays null when the row gives 0 bytes, which stands for an announcement that arrives without
    // a region.
    std::unique_ptr<PassedRegion> passed;
    if (c.regionBytes)
        passed = std::make_unique<PassedHeapRegion>(std::make_shared<HeapRegion>(c.regionBytes), c.sealed);
    Error error;
    EXPECT_EQ(receiver.adoptRing(asReceived(announcement), std::move(passed), &error), c.verdict);
    if (c.verdict == SlotReceiver::RingVerdict::RegionRefused) {
        EXPECT_EQ(error.code, static_cast<std::int64_t>(c.error)) << error.description();
    }
    // Slot 0 and sequence 1 are unused in ring 5, so only damage done by the refused ring could
    // make this fail.
    EXPECT_EQ(receiver.takeFrame(asReceived(frameHeader({5, 0, 1}))).refused, MessageRefusal::None)
        << "ring 5 still takes frames";
}

// A region must match its slots exactly, neither smaller nor larger. Rows with 3 or 17 slots bring
// a region sized for four and still expect BadAnnouncement, so the count is judged ahead of the
// region. Ring numbers must rise: after 5, both 5 and 2 are refused.
INSTANTIATE_TEST_SUITE_P(
    Rings, RefusedRings,
    ::testing::Values(
        RingCase{"Unsealed", 6, 4, kLayout.regionBytes, false, SlotReceiver::RingVerdict::RegionRefused,
                 SharedMemoryErrorCode::NotSealed},
        RingCase{"RegionTooSmall", 6, 4, kLayout.regionBytes - kSlotAlignment, true,
                 SlotReceiver::RingVerdict::RegionRefused, SharedMemoryErrorCode::WrongSize},
        RingCase{"RegionLargerThanItsSlots", 6, 4, kLayout.regionBytes + kSlotAlignment, true,
                 SlotReceiver::RingVerdict::RegionRefused, SharedMemoryErrorCode::WrongSize},
        RingCase{"NoRegion", 6, 4, 0, true, SlotReceiver::RingVerdict::NoRegion, {}},
        RingCase{
            "TooFewSlots", 6, 3, kLayout.regionBytes, true, SlotReceiver::RingVerdict::BadAnnouncement, {}},
        RingCase{
            "TooManySlots", 6, 17, kLayout.regionBytes, true, SlotReceiver::RingVerdict::BadAnnouncement, {}},
        RingCase{"SameRingNumber",
                 5,
                 4,
                 kLayout.regionBytes,
                 true,
                 SlotReceiver::RingVerdict::BadAnnouncement,
                 {}},
        RingCase{"EarlierRingNumber",
                 2,
                 4,
                 kLayout.regionBytes,
                 true,
                 SlotReceiver::RingVerdict::BadAnnouncement,
                 {}}),
    [](const ::testing::TestParamInfo<RingCase>& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace ky::test
