#pragma once
// The shared-memory transport's messages. Every packet is a header line as on TCP (JSON, CR LF), with the
// payload behind it in the same packet where there is one (an audio block); a video frame's bytes are in
// a slot of the ring, and its packet says which. The broadcaster opens with the hello line, announces
// each ring ("dataType" "slots", the region passed along), says a slot is ready with the video header
// and the slot's "ring", "slot" and "sequence" (a number that rises with every frame of the ring); the
// host gives a slot back with a "release" line naming the same three. Pure functions; any thread.

#include <cstdint>
#include <optional>

#include "RURedOvarazEda/Core/KYValue.h"
#include "RURedOvarazEda/Link/KYFrameHeader.h"
#include "RURedOvarazEda/Link/KYSlotLayout.h"

namespace ky {

/// The settings key under which a host that offers the shared-memory transport publishes the path of
/// its packet socket, beside "host" and "port"; a host that does not offers none.
inline constexpr const char* kSettingsSharedMemoryPathKey = "sharedMemoryPath";
/// Beside the path: how many frames the host's consumers may hold at once, which sizes the ring.
inline constexpr const char* kSettingsSharedMemoryFramesHeldKey = "sharedMemoryFramesHeld";

inline constexpr const char* kSlotsDataType = "slots";
inline constexpr const char* kReleaseDataType = "release";
inline constexpr const char* kRingKey = "ring";
inline constexpr const char* kSlotKey = "slot";
inline constexpr const char* kSequenceKey = "sequence";
inline constexpr const char* kSlotCountKey = "slotCount";

/// One frame's place: which ring, which of its slots, and its sequence number in the ring.
struct SlotRef {
    std::int64_t ring = 0;
    std::uint32_t slot = 0;
    std::uint64_t sequence = 0;
    bool operator==(const SlotRef&) const = default;
};

/// A ring's announcement: "dataType" "slots", "dataSize" 0, its "ring" number and layout.
Value makeSlotsHeader(std::int64_t ring, const SlotLayout& layout);
/// The ring a "slots" header announces, with its layout; nothing for any other header or one whose
/// layout does not fit (SlotLayout::of).
struct SlotsAnnouncement {
    std::int64_t ring = 0;
    SlotLayout layout;
};
std::optional<SlotsAnnouncement> parseSlotsHeader(const FrameHeader& header);

/// `videoHeader` (a makeVideoHeader header) with the slot that holds its frame.
Value withSlot(Value videoHeader, const SlotRef& ref);
/// The slot a video header names: nothing when "ring", "slot" or "sequence" is missing, not an integer
/// or out of its type's range.
std::optional<SlotRef> slotOf(const FrameHeader& header);

/// The host's release of a slot: "dataType" "release", "dataSize" 0, and the slot.
Value makeReleaseHeader(const SlotRef& ref);
/// The slot a "release" header gives back; nothing for any other header.
std::optional<SlotRef> parseReleaseHeader(const FrameHeader& header);

}  // namespace ky
