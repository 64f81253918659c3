/*
 * Sizes a shared-memory ring: slotCountFor picks a slot count that SlotLayout::of accepts, and of
 * turns it and the frame's sides into byte sizes.
 */
#include "RURedOvarazEda/Link/KYSlotLayout.h"

#include <algorithm>

#include "RURedOvarazEda/Link/KYI420PlaneLayout.h"

namespace ky {

std::uint32_t slotCountFor(std::int64_t framesHeld) {
    constexpr std::int64_t kBesideHeld = 2;  // one being written, one on its way
    // Comparing before adding keeps a huge framesHeld from overflowing. Holding 1 wants 3 and gets
    // 4; 5 gives 7; 15 wants 17 and gets 16.
    const std::int64_t wanted = framesHeld > kMaxSlotCount ? kMaxSlotCount : framesHeld + kBesideHeld;
    return static_cast<std::uint32_t>(std::clamp(wanted, kMinSlotCount, kMaxSlotCount));
}

std::optional<SlotLayout> SlotLayout::of(std::int64_t width, std::int64_t height, std::int64_t slotCount) {
    if (slotCount < kMinSlotCount || slotCount > kMaxSlotCount) return std::nullopt;
    if (width < 1 || height < 1 || width > kI420MaxSide || height > kI420MaxSide) return std::nullopt;
    SlotLayout layout;
    layout.slotCount = static_cast<std::uint32_t>(slotCount);
    layout.width = static_cast<int>(width);
    layout.height = static_cast<int>(height);
    layout.slotBytes = I420PlaneLayout::of(layout.width, layout.height).size;
    // Rounds up to whole pages: 640 x 480 takes 460800 bytes, 112.5 pages, so the stride is 113
    // pages, 462848 bytes.
    layout.slotStride = (layout.slotBytes + kSlotAlignment - 1) / kSlotAlignment * kSlotAlignment;
    layout.regionBytes = layout.slotStride * layout.slotCount;
    return layout;
}

}  // namespace ky
