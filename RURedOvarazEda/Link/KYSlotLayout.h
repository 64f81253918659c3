#pragma once
// ky::SlotLayout: where the frames of one shared-memory ring lie. Each slot holds one packed I420 frame
// of the ring's sides and starts on a page of its own, so the ring is slotCount slots of slotStride bytes.
// Both ends work it out from the ring's announcement, so a ring the host maps is one it has sized itself.
// Pure; any thread.

#include <cstddef>
#include <cstdint>
#include <optional>

namespace ky {

/// A ring has at least this many slots, so the host may hold a few frames while the next are written.
inline constexpr std::int64_t kMinSlotCount = 4;
/// And at most this many, which bounds what an announcement can make the host map.
inline constexpr std::int64_t kMaxSlotCount = 16;
/// The page size slots are aligned to.
inline constexpr std::size_t kSlotAlignment = 4096;

/// Slots for a host whose consumers may hold `framesHeld` frames at once: those, one being written and one
/// on its way, within kMinSlotCount to kMaxSlotCount.
std::uint32_t slotCountFor(std::int64_t framesHeld);

struct SlotLayout {
    std::uint32_t slotCount = 0;
    int width = 0;
    int height = 0;
    /// The frame's bytes: its I420 size.
    std::size_t slotBytes = 0;
    /// From one slot's start to the next: slotBytes rounded up to a page.
    std::size_t slotStride = 0;
    std::size_t regionBytes = 0;

    /// The layout for frames of `width` x `height` in `slotCount` slots; nothing for sides outside 1 to
    /// kI420MaxSide or a count outside kMinSlotCount to kMaxSlotCount.
    static std::optional<SlotLayout> of(std::int64_t width, std::int64_t height, std::int64_t slotCount);
    std::size_t offset(std::uint32_t slot) const { return slot * slotStride; }
    bool operator==(const SlotLayout&) const = default;
};

}  // namespace ky
