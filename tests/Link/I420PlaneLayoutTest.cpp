/*
 * Lays out frames with I420PlaneLayout::of over every pairing of small, odd, ordinary and largest
 * sides. For each, planeEnd turns a plane's offset, stride and rows into the place where its bytes
 * stop, which may touch but not pass the next plane's offset or the total size. A side of zero,
 * below zero or above kI420MaxSide must give size 0.
 */
#include "RURedOvarazEda/Link/KYI420PlaneLayout.h"

#include <gtest/gtest.h>

#include <string>

#include "RURedOvarazEda/Broadcast/KYScreen/KYI420OutputSize.h"

namespace ky {
namespace {

// libyuv reads and writes a chroma plane of ((w + 1) / 2) x ((h + 1) / 2) samples at the given stride: its
// last byte is stride * (rows - 1) + row.
std::size_t planeEnd(std::size_t offset, int stride, int row, int rows) {
    // The last row counts only its samples, so padding after it does not count as overlap: stride
    // 4 with 3 rows of 3 ends at 4 * 2 + 3 = 11, not 12.
    return offset + static_cast<std::size_t>(stride) * (rows - 1) + row;
}

TEST(I420PlaneLayoutTest, PlanesOfAnySizeFitWithoutOverlapAndEvenSizesArePacked) {
    const int sides[] = {1, 2, 3, 4, 5, 17, 1170, 1171, 2532, 2533, kI420MaxSide - 1, kI420MaxSide};
    for (int w : sides) {
        for (int h : sides) {
            SCOPED_TRACE(std::to_string(w) + " x " + std::to_string(h));
            const I420PlaneLayout l = I420PlaneLayout::of(w, h);
            const int cw = (w + 1) / 2;
            const int ch = (h + 1) / 2;
            EXPECT_GE(l.yStride, w);
            EXPECT_GE(l.uvStride, cw);
            EXPECT_LE(planeEnd(0, l.yStride, w, h), l.uOffset);
            EXPECT_LE(planeEnd(l.uOffset, l.uvStride, cw, ch), l.vOffset);
            EXPECT_LE(planeEnd(l.vOffset, l.uvStride, cw, ch), l.size);
            if (w % 2 == 0 && h % 2 == 0) {
                const auto area = static_cast<std::size_t>(w) * h;
                EXPECT_EQ(l.yStride, w);
                EXPECT_EQ(l.uvStride, w / 2);
                EXPECT_EQ(l.uOffset, area);
                // For 4 x 2 the area is 8, so U starts at 8, V at 10 and the size is 12.
                EXPECT_EQ(l.vOffset, area * 5 / 4);
                EXPECT_EQ(l.size, area * 3 / 2);
            }
        }
    }
}

TEST(I420PlaneLayoutTest, SidesOutsideTheLimitsGiveNoPlanes) {
    for (auto [w, h] : {std::pair{0, 2}, {2, 0}, {-2, 2}, {kI420MaxSide + 1, 2}, {2, kI420MaxSide + 1}}) {
        EXPECT_EQ(I420PlaneLayout::of(w, h).size, 0u);
    }
}

}  // namespace
}  // namespace ky
