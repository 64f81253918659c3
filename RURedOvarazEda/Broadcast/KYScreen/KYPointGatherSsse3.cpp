/*
 * Gathers 16 output samples a block by shuffling 16-byte windows of the source row and OR'ing them
 * together. ssse3GatherFor picks the instance that matches the table's window count and sample
 * size; its gather then reads windowBytes() and shuffleMasks() straight through, in the order
 * entry() gives for one lane.
 */
#include "RURedOvarazEda/Broadcast/KYScreen/KYPointGather.h"

#if KY_POINT_GATHER_X86

#include <immintrin.h>

namespace ky {

namespace {

// One register: its `Windows` windows shuffled and OR'd, the tables' cursors moved past them.
template <int Windows>
__attribute__((target("ssse3"))) inline __m128i gathered(const std::uint8_t* row, const std::int32_t*& at,
                                                         const std::uint8_t*& mask) {
    __m128i bytes = _mm_setzero_si128();
    for (int w = 0; w < Windows; ++w, ++at, mask += 16) {
        const __m128i window = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + *at));
        const __m128i shuffle = _mm_loadu_si128(reinterpret_cast<const __m128i*>(mask));
        // Index 0x80 yields 0, so the OR merges windows: with two luma windows, the first fills
        // bytes 0 to 7 and the second 8 to 15.
        bytes = _mm_or_si128(bytes, _mm_shuffle_epi8(window, shuffle));
    }
    return bytes;
}

template <int Windows, int SampleBytes>
struct Ssse3Rows {
    __attribute__((target("ssse3"))) static void gather(const PointColumns& columns, const std::uint8_t* row,
                                                        std::uint8_t* first, std::uint8_t* second) {
        const std::int32_t* at = columns.windowBytes();
        const std::uint8_t* mask = columns.shuffleMasks();
        for (int b = 0; b < columns.blocks(); ++b) {
            // The last block may overlap the one before: width 40 gives starts 0, 16 and 24.
            const int start = columns.blockStart(b);
            if constexpr (SampleBytes == 1) {
                _mm_storeu_si128(reinterpret_cast<__m128i*>(first + start), gathered<Windows>(row, at, mask));
            } else {
                // Two registers of [U | V] halves: their low halves are 16 U, their high halves 16 V.
                const __m128i low = gathered<Windows>(row, at, mask);
                // Must come after low, as both calls advance the same cursors.
                const __m128i high = gathered<Windows>(row, at, mask);
                _mm_storeu_si128(reinterpret_cast<__m128i*>(first + start), _mm_unpacklo_epi64(low, high));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(second + start), _mm_unpackhi_epi64(low, high));
            }
        }
    }
};

}  // namespace

PointGatherRow ssse3GatherFor(const PointColumns& columns) {
    return rowsFor<Ssse3Rows>(columns);
}

}  // namespace ky

#endif
