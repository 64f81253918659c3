/*
 * Gathers a row one sample at a time from the byte offsets in sourceBytes(), so it works even
 * where the shuffle tables are empty.
 */
#include "RURedOvarazEda/Broadcast/KYScreen/KYPointGather.h"

namespace ky {

void gatherPointsScalar(const PointColumns& columns, const std::uint8_t* row, std::uint8_t* first,
                        std::uint8_t* second) {
    const std::int32_t* const at = columns.sourceBytes();
    const int width = columns.width();
    if (columns.sampleBytes() == 1) {
        for (int i = 0; i < width; ++i) first[i] = row[at[i]];
        return;
    }
    for (int i = 0; i < width; ++i) {
        first[i] = row[at[i]];
        // Pairs are interleaved, V right after U.
        second[i] = row[at[i] + 1];
    }
}

}  // namespace ky
