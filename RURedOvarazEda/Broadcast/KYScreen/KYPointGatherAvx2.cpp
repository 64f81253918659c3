#include "RURedOvarazEda/Broadcast/KYScreen/KYPointGather.h"

#if KY_POINT_GATHER_X86

#include <immintrin.h>

namespace ky {

namespace {

// One register of block `b`, both lanes: each lane's windows shuffled and OR'd (a shuffle stays within
// its lane, so each lane loads its own window).
__attribute__((target("avx2"))) inline __m256i gathered(const PointColumns& c, const std::uint8_t* row, int b,
                                                        int reg) {
    __m256i bytes = _mm256_setzero_si256();
    for (int w = 0; w < c.windows(); ++w) {
        const int e = c.entry(b, reg, w, 0);
        const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + c.windowBytes()[e]));
        const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + c.windowBytes()[e + 1]));
        const __m256i window = _mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1);
        const __m256i mask = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c.shuffleMasks() + 16 * e));
        bytes = _mm256_or_si256(bytes, _mm256_shuffle_epi8(window, mask));
    }
    return bytes;
}

}  // namespace

__attribute__((target("avx2"))) void gatherPointsAvx2(const PointColumns& columns, const std::uint8_t* row,
                                                      std::uint8_t* first, std::uint8_t* second) {
    for (int b = 0; b < columns.blocks(); ++b) {
        const int start = columns.blockStart(b);
        if (columns.sampleBytes() == 1) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(first + start), gathered(columns, row, b, 0));
            continue;
        }
        // Two registers of [U | V] halves a lane: their low halves are 32 U, their high halves 32 V.
        const __m256i low = gathered(columns, row, b, 0);
        const __m256i high = gathered(columns, row, b, 1);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(first + start), _mm256_unpacklo_epi64(low, high));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(second + start), _mm256_unpackhi_epi64(low, high));
    }
}

}  // namespace ky

#endif
