/*
 * Checks a pool that recycles equally sized memory blocks: a take hands out a Data, and when the
 * last copy of that Data goes, the block returns to the pool or is freed. The tests provoke
 * returns by assigning an empty Data or clearing a vector, then read idleCount() to see which of
 * the two happened. What the pool keeps depends on its bound, on the size last taken and on
 * whether letGo() came after the last take, so the order of the calls is the substance of these
 * tests.
 */
#include "RURedOvarazEda/Core/KYBlockPool.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace ky {
namespace {

// Fills the whole size, so that a block too short or shared by two owners shows up. The checks are
// EXPECT because ASSERT cannot be used in a function returning a value, hence the null guard
// before the memset.
Data take(BlockPool& pool, std::size_t size, std::uint8_t fill) {
    std::uint8_t* bytes = nullptr;
    Data data = pool.take(size, &bytes);
    EXPECT_NE(bytes, nullptr);
    EXPECT_EQ(data.bytes(), bytes);
    EXPECT_EQ(data.size(), size);
    if (bytes) std::memset(bytes, fill, size);
    return data;
}

TEST(BlockPoolTest, ABlockComesBackWhenItsLastCopyGoesAndServesTheNextTake) {
    BlockPool pool(2);
    Data first = take(pool, 4096, 1);
    // Only an address to compare with later; it does not keep the block alive.
    const std::uint8_t* block = first.bytes();
    Data copy = first;
    first = Data();
    EXPECT_EQ(pool.idleCount(), 0u);  // a copy still holds it
    copy = Data();
    EXPECT_EQ(pool.idleCount(), 1u);
    Data second = take(pool, 4096, 2);
    EXPECT_EQ(second.bytes(), block);
    EXPECT_EQ(pool.idleCount(), 0u);
}

TEST(BlockPoolTest, KeepsAtMostItsBoundAndTakesFreshBlocksBeyondIt) {
    BlockPool pool(2);
    std::vector<Data> out;
    for (int i = 0; i < 5; ++i) out.push_back(take(pool, 1000, static_cast<std::uint8_t>(i)));
    // Byte 999 is the last of its block. Had two takes shared a block, the later fill would have
    // replaced the earlier number.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(out[i].bytes()[999], i);  // five distinct blocks
    out.clear();
    EXPECT_EQ(pool.idleCount(), 2u);
}

TEST(BlockPoolTest, ANewSizeDropsTheBlocksKeptAndOldSizesComingBackAreFreed) {
    BlockPool pool(3);
    // The braces copy the temporaries into the vector, and those are gone by the end of the
    // statement, so clearing the vector later drops the last copies.
    std::vector<Data> small{take(pool, 100, 1), take(pool, 100, 2)};
    Data held = take(pool, 100, 3);
    small.clear();
    EXPECT_EQ(pool.idleCount(), 2u);
    Data large = take(pool, 200, 4);
    EXPECT_EQ(pool.idleCount(), 0u);
    held = Data();  // of the old size: freed, not kept
    EXPECT_EQ(pool.idleCount(), 0u);
    large = Data();
    EXPECT_EQ(pool.idleCount(), 1u);
}

TEST(BlockPoolTest, LettingGoFreesTheBlocksKeptAndThoseComingBackUntilTheNextTake) {
    BlockPool pool(3);
    std::vector<Data> out{take(pool, 300, 1), take(pool, 300, 2), take(pool, 300, 3)};
    out.pop_back();
    EXPECT_EQ(pool.idleCount(), 1u);
    pool.letGo();
    EXPECT_EQ(pool.idleCount(), 0u);
    out.pop_back();  // comes back after the stream's end: freed
    EXPECT_EQ(pool.idleCount(), 0u);
    Data next = take(pool, 300, 4);  // the next stream keeps blocks again
    out.clear();
    next = Data();
    // One block was still in out and next is the second; both came back after the take that
    // resumed keeping.
    EXPECT_EQ(pool.idleCount(), 2u);
}

TEST(BlockPoolTest, ABlockOutlivingThePoolIsFreedByItsLastOwner) {
    // The sanitizer builds find a block leaked or touched after its pool is gone.
    std::optional<BlockPool> pool(std::in_place, 2);
    Data kept = take(*pool, 512, 7);
    Data idle = take(*pool, 512, 8);
    idle = Data();
    // One block is idle and one is still held here, so both ways of outliving or ending with the
    // pool are covered.
    pool.reset();
    EXPECT_EQ(kept.bytes()[511], 7);
    kept = Data();
}

TEST(BlockPoolTest, TakeKeptGivesOnlyBlocksThatCameBackAndAdoptedOnesComeBack) {
    BlockPool pool(2);
    EXPECT_EQ(pool.takeKept(3000), nullptr);  // never a fresh block
    auto* own = static_cast<std::uint8_t*>(std::malloc(3000));
    ASSERT_NE(own, nullptr);
    Data adopted = pool.adopt(own, 3000);
    EXPECT_EQ(adopted.bytes(), own);
    EXPECT_EQ(adopted.size(), 3000u);
    adopted = Data();
    EXPECT_EQ(pool.idleCount(), 1u);
    // The raw pointer belongs to the caller until it is adopted again; without the adopt below it
    // would leak.
    std::uint8_t* again = pool.takeKept(3000);
    EXPECT_EQ(again, own);
    EXPECT_EQ(pool.idleCount(), 0u);
    Data readopted = pool.adopt(again, 3000);
    readopted = Data();
    EXPECT_EQ(pool.takeKept(4000), nullptr);  // another size frees what was kept
    EXPECT_EQ(pool.idleCount(), 0u);
    EXPECT_TRUE(pool.adopt(nullptr, 10).empty());
}

TEST(BlockPoolTest, SizeZeroGivesEmptyBytes) {
    BlockPool pool(2);
    // Starts non-null, so the null check below proves that take() wrote to it.
    std::uint8_t* bytes = reinterpret_cast<std::uint8_t*>(&pool);
    EXPECT_TRUE(pool.take(0, &bytes).empty());
    EXPECT_EQ(bytes, nullptr);
    EXPECT_EQ(pool.idleCount(), 0u);
}

TEST(BlockPoolTest, TakesAndReleasesOnManyThreadsStayWithinTheBound) {
    auto pool = std::make_unique<BlockPool>(3);
    std::vector<Data> handedOver(4);
    std::vector<std::thread> threads;
    // A thread writes only the elements at its own index, here and in handedOver, so neither
    // vector needs a lock.
    std::vector<int> wrong(4, 0);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i) {
                const std::size_t size = i % 100 < 90 ? 4096 : 8192;  // the size changes now and then
                Data data = take(*pool, size, static_cast<std::uint8_t>(t));
                // Another thread's number in the block would mean that it was handed to two owners
                // at once.
                for (std::size_t b = 0; b < size; b += 512) wrong[t] += data.bytes()[b] != t;
                if (i % 7 == 0) handedOver[t] = data;  // released later, by this thread or at the end
            }
        });
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < 4; ++t) EXPECT_EQ(wrong[t], 0);
    EXPECT_LE(pool->idleCount(), 3u);
    pool.reset();  // blocks still handed over outlive it
    handedOver.clear();
}

}  // namespace
}  // namespace ky
