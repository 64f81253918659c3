#include "RURedOvarazEda/Broadcast/KYScreen/KYPointGather.h"

#if KY_POINT_GATHER_X86

#include <immintrin.h>

namespace ky {

namespace {

// One register of both lanes: its `Windows` windows a lane shuffled and OR'd (a shuffle stays within its
// lane, so each lane loads a window of its own), the tables' cursors moved past them.
template <int Windows>
__attribute__((target("avx2"))) inline __m256i gathered(const std::uint8_t* row, const std::int32_t*& at,
                                                        const std::uint8_t*& mask) {
    __m256i bytes = _mm256_setzero_si256();
    for (int w = 0; w < Windows; ++w, at += 2, mask += 32) {
        const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + at[0]));
        const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + at[1]));
        const __m256i window = _mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1);
        const __m256i shuffle = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(mask));
        bytes = _mm256_or_si256(bytes, _mm256_shuffle_epi8(window, shuffle));
    }
    return bytes;
}

template <int Windows, int SampleBytes>
struct Avx2Rows {
    __attribute__((target("avx2"))) static void gather(const PointColumns& columns, const std::uint8_t* row,
                                                       std::uint8_t* first, std::uint8_t* second) {
        const std::int32_t* at = columns.windowBytes();
        const std::uint8_t* mask = columns.shuffleMasks();
        for (int b = 0; b < columns.blocks(); ++b) {
            const int start = columns.blockStart(b);
            if constexpr (SampleBytes == 1) {
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(first + start),
                                    gathered<Windows>(row, at, mask));
            } else {
                // Two registers of [U | V] halves a lane: their low halves are 32 U, their high halves 32 V.
                const __m256i low = gathered<Windows>(row, at, mask);
                const __m256i high = gathered<Windows>(row, at, mask);
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(first + start),
                                    _mm256_unpacklo_epi64(low, high));
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(second + start),
                                    _mm256_unpackhi_epi64(low, high));
            }
        }
    }
};

}  // namespace

PointGatherRow avx2GatherFor(const PointColumns& columns) {
    return rowsFor<Avx2Rows>(columns);
}

}  // namespace ky

#endif
