/*
 * Pins down a byte ring that acts as a first-in, first-out queue holding one byte less than its
 * capacity. Stores either take all their bytes or refuse them with -1, while fetches deliver what
 * is there, up to the length asked for, and report it through that same length argument. The tests
 * go from invalid and limit sizes through wrapping, clearing and null arguments to a long random
 * comparison with a std::deque. The store and fetch helpers carry most of the calls.
 */
#include "RURedOvarazEda/Broadcast/KYScreen/AudioUtil/CDataRingBuffer.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <numeric>
#include <random>
#include <vector>

namespace {

// Counts up from `first`, wrapping from 255 to 0, so a lost, repeated or swapped byte shows in a
// comparison.
std::vector<std::uint8_t> bytes(std::uint8_t first, std::size_t n) {
    std::vector<std::uint8_t> v(n);
    std::iota(v.begin(), v.end(), first);
    return v;
}

std::int64_t store(IDataRingBuffer& ring, const std::vector<std::uint8_t>& v) {
    return ring.StoreData(v.data(), static_cast<std::uint32_t>(v.size()));
}

// Fetches `n` bytes; returns the result, the length reported and the bytes delivered.
struct Fetched {
    std::int64_t result;
    std::uint32_t length;
    std::vector<std::uint8_t> data;
};
Fetched fetch(IDataRingBuffer& ring, std::uint32_t n) {
    std::vector<std::uint8_t> out(n + 4, 0xEE);  // room past the request shows overruns
    // Goes in as the number of bytes wanted and comes back as the number delivered.
    std::uint32_t length = n;
    std::int64_t result = ring.FetchData(out.data(), length);
    for (std::size_t i = n; i < out.size(); ++i) EXPECT_EQ(out[i], 0xEE) << "fetch wrote past the request";
    // A failed fetch yields no data, whatever it left in the length.
    out.resize(result == 0 ? length : 0);
    return {result, length, out};
}

TEST(DataRingBufferTest, ZeroCapacityIsInvalidForItsWholeLife) {
    std::unique_ptr<IDataRingBuffer> ring = std::make_unique<CDataRingBuffer>(0);
    auto data = bytes(1, 4);
    EXPECT_TRUE(ring->IsRingBufferInvalid());
    EXPECT_FALSE(ring->IsRingBufferFulled());
    EXPECT_EQ(store(*ring, data), -1);
    std::uint32_t length = 4;
    EXPECT_EQ(ring->FetchData(data.data(), length), -1);
    EXPECT_EQ(length, 4u) << "an invalid buffer leaves the length alone";
    EXPECT_EQ(ring->GetTotalDataLength(), 0u);
    // Neither call brings an invalid ring back to life.
    ring->Cleanup();
    ring->Reset();
    EXPECT_TRUE(ring->IsRingBufferInvalid());
    EXPECT_FALSE(static_cast<CDataRingBuffer&>(*ring).IsRingBufferWillFulled(100));
}

TEST(DataRingBufferTest, CapacityIsCutToOneMebibyteAndHoldsOneByteLess) {
    // 5000000 is cut to 1048576, which leaves room for 1048575 bytes.
    CDataRingBuffer ring(5000000);
    std::vector<std::uint8_t> big(1048575, 7);
    EXPECT_FALSE(ring.IsRingBufferWillFulled(1048575 - 1));
    EXPECT_TRUE(ring.IsRingBufferWillFulled(1048576));
    EXPECT_EQ(store(ring, std::vector<std::uint8_t>(1048576, 1)), -1);
    EXPECT_EQ(store(ring, big), 0);
    EXPECT_EQ(ring.GetTotalDataLength(), 1048575u);
    EXPECT_EQ(store(ring, {1}), -1);
    EXPECT_FALSE(ring.IsRingBufferFulled()) << "stores alone never fill the storage";
    // 1048575 held + 1 reaches the capacity, so the answer is yes. A further 0 bytes do not reach
    // it.
    EXPECT_TRUE(ring.IsRingBufferWillFulled(1));
    EXPECT_FALSE(ring.IsRingBufferWillFulled(0));
    EXPECT_FALSE(ring.IsRingBufferInvalid());
}

TEST(DataRingBufferTest, StoresAreAllOrNothingAndStopOneByteShortOfTheCapacity) {
    struct Case {
        std::size_t first, second;
        std::int64_t secondResult;
        std::uint32_t held;
    } cases[] = {
        {9, 0, 0, 9},    // 9 of 10 fit
        {0, 10, -1, 0},  // 10 into an empty ring of 10: refused
        {9, 1, -1, 9},   // one more after 9: refused, nothing of it stored
        {5, 5, -1, 5},  {4, 5, 0, 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.first << " then " << c.second);
        CDataRingBuffer ring(10);
        // A first store of 10 would be refused as well; the table keeps to sizes below that.
        ASSERT_EQ(store(ring, bytes(1, c.first)), c.first < 10 ? 0 : -1);
        EXPECT_EQ(store(ring, bytes(100, c.second)), c.secondResult);
        EXPECT_EQ(ring.GetTotalDataLength(), c.held);
        // The prediction turns true as soon as held plus new bytes reach the capacity. With 5 held
        // in a ring of 10, 5 more would fill it and 4 would not.
        EXPECT_EQ(ring.IsRingBufferWillFulled(static_cast<std::uint32_t>(10 - c.held)), true);
        EXPECT_EQ(ring.IsRingBufferWillFulled(static_cast<std::uint32_t>(9 - c.held)), false);
    }
}

TEST(DataRingBufferTest, WrappedBytesComeBackInTheOrderStored) {
    // Storing and fetching 6 bytes moves both positions to 6 with the ring empty, so the next 6
    // cannot lie in one piece.
    CDataRingBuffer ring(10);
    ASSERT_EQ(store(ring, bytes(1, 6)), 0);
    ASSERT_EQ(fetch(ring, 6).data, bytes(1, 6));
    ASSERT_EQ(store(ring, bytes(20, 6)), 0);  // storage bytes 6..9, then 0..1
    EXPECT_EQ(ring.GetTotalDataLength(), 6u);
    Fetched f = fetch(ring, 6);
    EXPECT_EQ(f.result, 0);
    EXPECT_EQ(f.length, 6u);
    EXPECT_EQ(f.data, bytes(20, 6));
    EXPECT_EQ(ring.GetTotalDataLength(), 0u);
}

TEST(DataRingBufferTest, AskingForMoreThanHeldDeliversAllOfItAcrossTheWrap) {
    CDataRingBuffer ring(10);
    store(ring, bytes(1, 6));
    fetch(ring, 6);
    store(ring, bytes(20, 6));
    // Asks for 8 with 6 held: a short fetch is still a success, and only the length tells the
    // caller.
    Fetched f = fetch(ring, 8);
    EXPECT_EQ(f.result, 0);
    EXPECT_EQ(f.length, 6u);
    EXPECT_EQ(f.data, bytes(20, 6));
    // On an empty but valid ring the length is set to 0, unlike on an invalid one, where it keeps
    // the value passed in.
    Fetched empty = fetch(ring, 3);
    EXPECT_EQ(empty.result, -1);
    EXPECT_EQ(empty.length, 0u);
}

TEST(DataRingBufferTest, StoreEndingExactlyAtTheEndContinuesAtTheStart) {
    CDataRingBuffer ring(10);
    store(ring, bytes(1, 6));
    fetch(ring, 6);
    ASSERT_EQ(store(ring, bytes(10, 4)), 0);  // storage bytes 6..9: the write position goes to 0
    ASSERT_EQ(store(ring, bytes(14, 5)), 0);  // 0..4, before the read position at 6
    // The write position is now 5, just behind the read position at 6. One more byte would make
    // them equal, as they are in an empty ring, so the last byte of storage stays unused.
    EXPECT_EQ(store(ring, {1}), -1);
    EXPECT_EQ(fetch(ring, 4).data, bytes(10, 4));  // a fetch ending exactly at the end
    EXPECT_EQ(fetch(ring, 5).data, bytes(14, 5));
    // Both positions stand at 5 here, so these 9 bytes take 5..9 and then 0..3.
    EXPECT_EQ(store(ring, bytes(30, 9)), 0);
    EXPECT_EQ(fetch(ring, 9).data, bytes(30, 9));
}

TEST(DataRingBufferTest, CleanupAndResetEachEmptyTheRing) {
    for (bool useReset : {false, true}) {
        SCOPED_TRACE(useReset ? "Reset" : "Cleanup");
        CDataRingBuffer ring(10);
        store(ring, bytes(1, 7));
        // Leaves 4 bytes held, with the read position at 3 and the write position at 7.
        fetch(ring, 3);  // positions away from the start
        useReset ? ring.Reset() : ring.Cleanup();
        EXPECT_EQ(ring.GetTotalDataLength(), 0u);
        Fetched f = fetch(ring, 2);
        EXPECT_EQ(f.result, -1);
        EXPECT_EQ(f.length, 0u);
        // A store of 9 succeeds only if the whole room is back, not just the part already fetched.
        EXPECT_EQ(store(ring, bytes(40, 9)), 0);
        EXPECT_EQ(fetch(ring, 9).data, bytes(40, 9));
    }
}

TEST(DataRingBufferTest, NullPointersAndEmptyRequests) {
    CDataRingBuffer ring(10);
    store(ring, bytes(1, 3));
    std::uint32_t length = 2;
    // Refused before anything is consumed: the length and the 3 held bytes stay as they were.
    EXPECT_EQ(ring.FetchData(nullptr, length), -1);
    EXPECT_EQ(length, 2u);
    EXPECT_EQ(ring.GetTotalDataLength(), 3u);
    EXPECT_EQ(ring.StoreData(nullptr, 2), -1) << "no bytes to read from";
    // A null pointer is fine when there is nothing to read from it.
    EXPECT_EQ(ring.StoreData(nullptr, 0), 0);
    EXPECT_EQ(ring.GetTotalDataLength(), 3u);

    Fetched none = fetch(ring, 0);
    EXPECT_EQ(none.result, 0);
    EXPECT_EQ(none.length, 0u);
    fetch(ring, 3);
    EXPECT_EQ(fetch(ring, 0).result, 0) << "a request of 0 succeeds on an empty ring too";
}

// Any sequence of stores and fetches behaves as a bounded FIFO of capacity - 1 bytes.
TEST(DataRingBufferTest, MatchesABoundedQueueOverLongRandomSequences) {
    // Capacity 1 is the edge where nothing can be stored at all, yet the ring is not invalid.
    for (std::uint32_t capacity : {1u, 2u, 7u, 10u, 64u}) {
        SCOPED_TRACE(testing::Message() << "capacity " << capacity);
        CDataRingBuffer ring(capacity);
        std::deque<std::uint8_t> model;
        // A fixed seed for each capacity makes a failing sequence repeat on every run.
        std::mt19937 random(capacity);
        std::uint8_t next = 0;
        for (int step = 0; step < 20000; ++step) {
            // Ranges from 0 to capacity + 2, so empty and oversized requests both occur.
            std::uint32_t n = random() % (capacity + 3);
            if (random() % 2) {
                auto v = bytes(next, n);
                // Strictly less, because one byte always stays free: in a ring of 7, 4 held + 2
                // fit and 4 + 3 do not.
                bool fits = model.size() + n < capacity;
                ASSERT_EQ(store(ring, v), fits ? 0 : -1);
                if (fits) {
                    model.insert(model.end(), v.begin(), v.end());
                    // Advances only on success, so the stored values run on without a gap even
                    // after refusals.
                    next = static_cast<std::uint8_t>(next + n);
                }
            } else {
                Fetched f = fetch(ring, n);
                std::size_t expect = std::min<std::size_t>(n, model.size());
                // A fetch fails only if bytes were asked for and none are held.
                ASSERT_EQ(f.result, n > 0 && model.empty() ? -1 : 0);
                ASSERT_EQ(f.length, expect);
                // The model must be compared before its front is erased below.
                ASSERT_TRUE(std::equal(f.data.begin(), f.data.end(), model.begin()));
                model.erase(model.begin(), model.begin() + static_cast<std::ptrdiff_t>(expect));
            }
            ASSERT_EQ(ring.GetTotalDataLength(), model.size());
            ASSERT_FALSE(ring.IsRingBufferFulled());
        }
    }
}

}  // namespace
