// The socket's receive memory without a socket: the read buffer's rooms start small and grow only as
// receives fill them, and an exact-length read's block grows with the bytes that arrive and is reused
// only for a length received in full before.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "RURedOvarazEda/Platform/Linux/KYPayloadBlock.h"
#include "RURedOvarazEda/Platform/Linux/KYReadBuffer.h"

namespace ky {
namespace {

std::uint8_t patternByte(std::size_t at) {
    return static_cast<std::uint8_t>(at * 131 + (at >> 9));
}

// Fills `n` bytes of `room` as the `from`th byte onwards of the stream would arrive.
void fill(std::span<std::uint8_t> room, std::size_t n, std::size_t from) {
    for (std::size_t i = 0; i < n; ++i) room[i] = patternByte(from + i);
}

bool holdsStream(const std::uint8_t* bytes, std::size_t size, std::size_t from) {
    for (std::size_t i = 0; i < size; ++i)
        if (bytes[i] != patternByte(from + i)) return false;
    return true;
}

TEST(ReadBufferTest, NothingIsHeldUntilTheFirstReceiveWhichGetsASmallRoom) {
    ReadBuffer buffer;
    EXPECT_EQ(buffer.capacity(), 0u);
    std::span<std::uint8_t> room = buffer.prepare();
    EXPECT_EQ(room.size(), ReadBuffer::kFirstReceive);
    EXPECT_EQ(buffer.capacity(), ReadBuffer::kFirstReceive);
    fill(room, 5, 0);
    buffer.commit(5);
    EXPECT_EQ(buffer.size(), 5u);
    EXPECT_TRUE(holdsStream(buffer.data(), 5, 0));
}

TEST(ReadBufferTest, ARoomDoublesOnlyAfterAReceiveFilledItUpToTheLargest) {
    struct Step {
        std::size_t fillsOf;  // how much of its room the receive fills, in 1/4ths
        std::size_t nextRoom;
    };
    const std::vector<Step> steps = {
        {1, 512},  {4, 1024},  {3, 1024},  {4, 2048},  {4, 4096},  {4, 8192},
        {0, 8192}, {4, 16384}, {4, 32768}, {4, 65536}, {4, 65536}, {2, 65536},
    };
    ReadBuffer buffer;
    std::size_t streamed = 0;
    for (const Step& step : steps) {
        std::span<std::uint8_t> room = buffer.prepare();
        std::size_t n = room.size() * step.fillsOf / 4;
        fill(room, n, streamed);
        buffer.commit(n);
        streamed += n;
        EXPECT_EQ(buffer.receiveSize(), step.nextRoom) << "after a receive of " << n;
        ASSERT_TRUE(holdsStream(buffer.data(), buffer.size(), streamed - buffer.size()));
        buffer.consume(buffer.size() / 2);  // reads take some; the rest moves when room is needed
    }
}

// As the socket serves a read bounded to `bound` bytes: it receives only while fewer have arrived.
TEST(ReadBufferTest, ABoundedReadNeverMakesTheBlockMuchLargerThanItsBound) {
    for (std::size_t bound :
         {std::size_t{300}, std::size_t{4096}, std::size_t{100'000}, std::size_t{3'000'000}}) {
        ReadBuffer buffer;
        std::size_t streamed = 0;
        while (buffer.size() < bound) {
            std::span<std::uint8_t> room = buffer.prepare();
            fill(room, room.size(), streamed);
            buffer.commit(room.size());
            streamed += room.size();
        }
        EXPECT_LE(buffer.capacity(), bound + ReadBuffer::kLargestReceive) << "bound " << bound;
        EXPECT_TRUE(holdsStream(buffer.data(), buffer.size(), 0));
    }
}

TEST(ReadBufferTest, ALargeBlockIsLetGoOnceEmptiedAndASmallOneKept) {
    ReadBuffer buffer;
    while (buffer.size() <= ReadBuffer::kLargestKeptEmpty) buffer.commit(buffer.prepare().size());
    buffer.consume(buffer.size());
    EXPECT_EQ(buffer.capacity(), 0u);
    EXPECT_TRUE(buffer.empty());

    std::span<std::uint8_t> room = buffer.prepare();
    buffer.commit(room.size() / 2);
    std::size_t kept = buffer.capacity();
    buffer.consume(buffer.size());
    EXPECT_EQ(buffer.capacity(), kept);
    EXPECT_GT(kept, 0u);
}

TEST(ReadBufferTest, BytesStayWhereTheyAreWhileAReceiveIsUnderWay) {
    ReadBuffer buffer;
    std::span<std::uint8_t> room = buffer.prepare();
    fill(room, 100, 0);
    buffer.commit(100);
    room = buffer.prepare();  // a receive is now writing here
    buffer.consume(100);      // a read took everything meanwhile
    fill(room, 10, 100);
    buffer.commit(10);
    ASSERT_EQ(buffer.size(), 10u);
    EXPECT_TRUE(holdsStream(buffer.data(), 10, 100));
}

TEST(PayloadBlockTest, TheFirstBlockIsAMebibyteAtMostWhateverTheLengthAnnounced) {
    struct Row {
        std::size_t length;
        std::size_t firstBlock;
    };
    for (Row row : {Row{100, 100}, Row{PayloadBlock::kFirstBlock, PayloadBlock::kFirstBlock},
                    Row{PayloadBlock::kFirstBlock + 1, PayloadBlock::kFirstBlock},
                    Row{1'600'000'000, PayloadBlock::kFirstBlock}}) {
        PayloadBlock block;
        ASSERT_TRUE(block.start(row.length, nullptr, 0));
        EXPECT_EQ(block.capacity(), row.firstBlock) << "length " << row.length;
        EXPECT_EQ(block.prepare().size(), row.firstBlock);
        EXPECT_FALSE(block.complete());
        EXPECT_TRUE(block.take().empty()) << "an incomplete payload was handed over";
    }
}

TEST(PayloadBlockTest, TheBlockGrowsWithWhatArrivesAndBecomesTheDataWithoutACopy) {
    const std::size_t length = 5 * PayloadBlock::kFirstBlock + 3;
    std::vector<std::uint8_t> buffered(700);
    fill(buffered, buffered.size(), 0);
    PayloadBlock block;
    ASSERT_TRUE(block.start(length, buffered.data(), buffered.size()));
    EXPECT_EQ(block.filled(), buffered.size());
    const std::size_t receives[] = {1000, 65536, 1 << 20, 3, 200'000};
    const std::uint8_t* base = nullptr;
    for (std::size_t i = 0; !block.complete(); ++i) {
        ASSERT_LT(i, 1000u);
        std::span<std::uint8_t> room = block.prepare();
        ASSERT_FALSE(room.empty());
        std::size_t n = std::min(room.size(), receives[i % std::size(receives)]);
        fill(room, n, block.filled());
        base = room.data() - block.filled();
        block.commit(n);
        EXPECT_LE(block.capacity(), std::max(PayloadBlock::kFirstBlock, 2 * block.filled()));
        EXPECT_LE(block.capacity(), length);
    }
    EXPECT_TRUE(block.prepare().empty());
    Data payload = block.take();
    ASSERT_EQ(payload.size(), length);
    EXPECT_EQ(payload.bytes(), base) << "the payload was copied out of its block";
    EXPECT_TRUE(holdsStream(payload.bytes(), length, 0));
    EXPECT_FALSE(block.active());
    EXPECT_EQ(block.capacity(), 0u);
}

// Receives the whole of a `length`-byte payload into `block`, in receives of at most 256 KiB.
Data receiveWhole(PayloadBlock& block, std::size_t length) {
    if (!block.start(length, nullptr, 0)) return Data();
    for (std::size_t i = 0; !block.complete() && i < 10000; ++i) {
        std::span<std::uint8_t> room = block.prepare();
        if (room.empty()) return Data();
        std::size_t n = std::min<std::size_t>(room.size(), 256 * 1024);
        fill(room, n, block.filled());
        block.commit(n);
    }
    return block.take();
}

TEST(PayloadBlockTest, APayloadsBlockComesBackWhenItsDataGoesAndTakesTheNextOfThatLengthWhole) {
    const std::size_t length = 3 * PayloadBlock::kFirstBlock + 17;
    PayloadBlock block;
    Data first = receiveWhole(block, length);
    ASSERT_EQ(first.size(), length);
    const std::uint8_t* reused = first.bytes();
    EXPECT_EQ(block.keptBlocks(), 0u);
    Data copy = first;
    first = Data();
    EXPECT_EQ(block.keptBlocks(), 0u) << "kept while the delegate still holds a copy";
    // While it is held, the next payload gets a growing block of its own.
    ASSERT_TRUE(block.start(length, nullptr, 0));
    EXPECT_EQ(block.capacity(), PayloadBlock::kFirstBlock);
    block.clear();
    copy = Data();
    EXPECT_EQ(block.keptBlocks(), 1u);
    ASSERT_TRUE(block.start(length, nullptr, 0));
    EXPECT_EQ(block.capacity(), length) << "a length received before starts in its whole block";
    EXPECT_EQ(block.prepare().data(), reused);
    block.clear();
}

TEST(PayloadBlockTest, OnlyLengthsReceivedInFullAreReusedAndAnotherLengthFreesTheKeptOnes) {
    const std::size_t length = 2 * PayloadBlock::kFirstBlock;
    PayloadBlock block;
    EXPECT_EQ(receiveWhole(block, length).size(), length);  // its Data goes at once
    EXPECT_EQ(block.keptBlocks(), 1u);
    // A peer announcing far more and sending a little gets the small first block, not a kept one.
    ASSERT_TRUE(block.start(1'600'000'000, nullptr, 0));
    EXPECT_EQ(block.capacity(), PayloadBlock::kFirstBlock);
    EXPECT_EQ(block.keptBlocks(), 0u) << "another length keeps the old one's blocks";
    std::span<std::uint8_t> room = block.prepare();
    fill(room, 1000, 0);
    block.commit(1000);
    block.clear();  // cut off: an incomplete block is never kept
    EXPECT_EQ(block.keptBlocks(), 0u);
    ASSERT_TRUE(block.start(length, nullptr, 0));
    EXPECT_EQ(block.capacity(), PayloadBlock::kFirstBlock);
    block.clear();
}

TEST(PayloadBlockTest, TheKeptBlocksAreBounded) {
    const std::size_t length = PayloadBlock::kFirstBlock + 1;
    PayloadBlock block;
    std::vector<Data> held;
    for (std::size_t i = 0; i < PayloadBlock::kKeptBlocks + 2; ++i)
        held.push_back(receiveWhole(block, length));
    held.clear();
    EXPECT_EQ(block.keptBlocks(), PayloadBlock::kKeptBlocks);
}

}  // namespace
}  // namespace ky
