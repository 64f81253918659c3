/*
 * Checks the messages that describe a ring of frame slots and name one slot in it. Headers built
 * by the make functions and withSlot go through asReceived, which writes and parses the header
 * line, so the parsers are tried on what a peer would read and not on the Value that was built.
 * The layout and slot count arithmetic is checked separately, from tables of cases.
 */
#include "RURedOvarazEda/Link/KYSlotMessages.h"

#include <gtest/gtest.h>

#include "RURedOvarazEda/Link/KYFrameMessage.h"
#include "RURedOvarazEda/Link/KYScreenShareKeys.h"

namespace ky::test {
namespace {

// What the other end parses: the header's line, as sent.
FrameHeader asReceived(const Value& header) {
    // The payload is left empty because only the head is parsed; a frame's dataSize therefore
    // comes from its header entry, not from bytes attached here.
    const ParsedHeaderLine parsed = parseHeaderLine(buildFrameMessage(header, Data()).head.view());
    EXPECT_EQ(parsed.problem, HeaderLineProblem::None);
    return parsed.header;
}

// One row of sides and slot count with the sizes expected for it. 720 x 1280 needs 720 * 1280 * 3
// / 2 = 1382400 bytes, which rounds up to 338 pages of 4096, a stride of 1384448.
struct LayoutCase {
    const char* name;
    std::int64_t width, height, count;
    std::size_t slotBytes, slotStride;  // 0: no layout
};

class SlotLayouts : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(SlotLayouts, SlotsHoldOneI420FrameEachAndStartOnAPage) {
    const LayoutCase& c = GetParam();
    const std::optional<SlotLayout> layout = SlotLayout::of(c.width, c.height, c.count);
    // A refused layout must be empty, not merely zero-sized, and the rows that expect none end
    // here before the optional is read.
    ASSERT_EQ(layout.has_value(), c.slotBytes != 0);
    if (!layout) return;
    EXPECT_EQ(layout->slotBytes, c.slotBytes);
    EXPECT_EQ(layout->slotStride, c.slotStride);
    EXPECT_EQ(layout->regionBytes, c.slotStride * static_cast<std::size_t>(c.count));
    EXPECT_EQ(layout->offset(layout->slotCount - 1), c.slotStride * static_cast<std::size_t>(c.count - 1));
}

// The rows sit on both sides of the limits: 4 and 16 slots pass while 3 and 17 do not, and a side
// of 32768 passes while 32769 does not. Odd sides round the chroma up: 3 x 5 takes 15 + 2 * (2 *
// 3) = 27 bytes.
INSTANTIATE_TEST_SUITE_P(Sides, SlotLayouts,
                         ::testing::Values(LayoutCase{"Portrait720", 720, 1280, 4, 1382400, 1384448},
                                           LayoutCase{"OddSides", 3, 5, 4, 27, 4096},
                                           LayoutCase{"OnePageExactly", 64, 32, 16, 3072, 4096},
                                           LayoutCase{"LargestSide", 32768, 2, 4, 98304, 98304},
                                           LayoutCase{"TooFewSlots", 720, 1280, 3, 0, 0},
                                           LayoutCase{"TooManySlots", 720, 1280, 17, 0, 0},
                                           LayoutCase{"NoWidth", 0, 1280, 4, 0, 0},
                                           LayoutCase{"SideTooLarge", 32769, 2, 4, 0, 0}),
                         [](const ::testing::TestParamInfo<LayoutCase>& row) {
                             return std::string(row.param.name);
                         });

TEST(SlotCount, IsTheFramesTheHostHoldsAndTwoMoreWithinTheBounds) {
    const struct {
        std::int64_t framesHeld;
        std::uint32_t slots;
    } cases[] = {{-5, 4}, {0, 4}, {2, 4}, {3, 5}, {8, 10}, {14, 16}, {15, 16}, {INT64_MAX, 16}};
    // Two is added and the sum kept within 4 to 16, so 3 held gives 5 and 15 gives 16. The
    // INT64_MAX row requires that the addition cannot overflow before the upper bound applies.
    for (const auto& c : cases) EXPECT_EQ(slotCountFor(c.framesHeld), c.slots) << c.framesHeld << " held";
}

TEST(SlotMessages, ARingsAnnouncementCarriesItsNumberAndLayout) {
    const SlotLayout layout = *SlotLayout::of(720, 1280, 4);
    const FrameHeader header = asReceived(makeSlotsHeader(7, layout));
    EXPECT_EQ(header.dataSize, 0);
    EXPECT_EQ(header.kind, FrameKind::Other);
    const std::optional<SlotsAnnouncement> announced = parseSlotsHeader(header);
    ASSERT_TRUE(announced);
    EXPECT_EQ(announced->ring, 7);
    EXPECT_EQ(announced->layout, layout);
    EXPECT_FALSE(parseSlotsHeader(asReceived(makeHelloHeader())));
    EXPECT_FALSE(parseReleaseHeader(header));
}

TEST(SlotMessages, AFrameAndItsReleaseNameTheSameSlot) {
    // Three different numbers, so that entries swapped between writing and parsing would show.
    const SlotRef ref{3, 2, 41};
    Value info(Value::Dictionary{});
    info.set(KYScreenShareVideoFrameWidthKey, 720);
    info.set(KYScreenShareVideoFrameHeightKey, 1280);
    const FrameHeader frame = asReceived(withSlot(makeVideoHeader(info, 1382400), ref));
    EXPECT_EQ(frame.kind, FrameKind::Video);
    EXPECT_EQ(frame.dataSize, 1382400);
    EXPECT_EQ(slotOf(frame), ref);
    const FrameHeader release = asReceived(makeReleaseHeader(ref));
    EXPECT_EQ(parseReleaseHeader(release), ref);
    EXPECT_FALSE(parseReleaseHeader(frame)) << "only a release gives a slot back";
}

// A null value means that the entry is removed from the header; another value replaces it.
struct SlotEntryCase {
    const char* name;
    const char* key;
    Value value;
};

class SlotEntries : public ::testing::TestWithParam<SlotEntryCase> {};

TEST_P(SlotEntries, ASlotEntryMissingOrOutOfItsRangeNamesNoSlot) {
    // The header starts out valid and one entry is spoiled, so a refusal can come only from that
    // entry. asReceived still expects the line itself to parse.
    Value header = makeReleaseHeader(SlotRef{1, 1, 1});
    if (GetParam().value.isNull())
        header.mutableDictionary().erase(GetParam().key);
    else
        header.set(GetParam().key, GetParam().value);
    EXPECT_FALSE(parseReleaseHeader(asReceived(header)));
    EXPECT_FALSE(slotOf(asReceived(header)));
}

// 4294967296 is 2^32, one more than 32 bits hold; cut down to 32 bits it would become 0 and pass
// for a real slot.
INSTANTIATE_TEST_SUITE_P(Entries, SlotEntries,
                         ::testing::Values(SlotEntryCase{"NoRing", kRingKey, Value()},
                                           SlotEntryCase{"NoSlot", kSlotKey, Value()},
                                           SlotEntryCase{"NoSequence", kSequenceKey, Value()},
                                           SlotEntryCase{"NegativeSlot", kSlotKey, Value(-1)},
                                           SlotEntryCase{"SlotBeyond32Bits", kSlotKey, Value(4294967296LL)},
                                           SlotEntryCase{"NegativeSequence", kSequenceKey, Value(-5)},
                                           SlotEntryCase{"FractionalSlot", kSlotKey, Value(1.5)},
                                           SlotEntryCase{"TextSequence", kSequenceKey, Value("three")}),
                         [](const ::testing::TestParamInfo<SlotEntryCase>& row) {
                             return std::string(row.param.name);
                         });

}  // namespace
}  // namespace ky::test
