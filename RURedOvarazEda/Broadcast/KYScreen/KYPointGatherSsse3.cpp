#include "RURedOvarazEda/Broadcast/KYScreen/KYPointGather.h"

#if KY_POINT_GATHER_X86

#include <immintrin.h>

namespace ky {

namespace {

// One register of block `b`: its windows shuffled and OR'd.
__attribute__((target("ssse3"))) inline __m128i gathered(const PointColumns& c, const std::uint8_t* row,
                                                         int b, int reg) {
    __m128i bytes = _mm_setzero_si128();
    for (int w = 0; w < c.windows(); ++w) {
        const int e = c.entry(b, reg, w, 0);
        const __m128i window = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + c.windowBytes()[e]));
        const __m128i mask = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c.shuffleMasks() + 16 * e));
        bytes = _mm_or_si128(bytes, _mm_shuffle_epi8(window, mask));
    }
    return bytes;
}

}  // namespace

__attribute__((target("ssse3"))) void gatherPointsSsse3(const PointColumns& columns, const std::uint8_t* row,
                                                        std::uint8_t* first, std::uint8_t* second) {
    for (int b = 0; b < columns.blocks(); ++b) {
        const int start = columns.blockStart(b);
        if (columns.sampleBytes() == 1) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(first + start), gathered(columns, row, b, 0));
            continue;
        }
        // Two registers of [U | V] halves: their low halves are 16 U, their high halves 16 V.
        const __m128i low = gathered(columns, row, b, 0);
        const __m128i high = gathered(columns, row, b, 1);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(first + start), _mm_unpacklo_epi64(low, high));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(second + start), _mm_unpackhi_epi64(low, high));
    }
}

}  // namespace ky

#endif
