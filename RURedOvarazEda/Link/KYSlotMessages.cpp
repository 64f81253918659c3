/*
 * Builds and parses the header entries that announce a ring, name a frame's slot and give it back.
 * Both directions share addSlot and slotIn, so video and release headers carry the slot under the
 * same keys and pass the same range checks. The parsers return nothing on a missing or unfit entry
 * instead of a partly filled result.
 */
#include "RURedOvarazEda/Link/KYSlotMessages.h"

#include <limits>

#include "RURedOvarazEda/Link/KYScreenShareKeys.h"

namespace ky {

namespace {

std::optional<std::int64_t> integerAt(const Value& entries, const char* key) {
    const Value* found = entries.find(key);
    if (!found || !found->holdsInteger()) return std::nullopt;
    return found->integerValue();
}

bool hasDataType(const FrameHeader& header, const char* dataType) {
    const Value* found = header.entries.find(KYScreenShareFrameDataTypeKey);
    return found && found->isString() && found->stringValue() == dataType;
}

Value payloadFree(const char* dataType) {
    Value header(Value::Dictionary{});
    // These messages are a line alone, so the size is always 0.
    header.set(KYScreenShareMediaFrameDataSizeKey, 0);
    header.set(KYScreenShareFrameDataTypeKey, dataType);
    return header;
}

Value& addSlot(Value& header, const SlotRef& ref) {
    header.set(kRingKey, ref.ring);
    header.set(kSlotKey, ref.slot);
    header.set(kSequenceKey, ref.sequence);
    return header;
}

std::optional<SlotRef> slotIn(const Value& entries) {
    const auto ring = integerAt(entries, kRingKey);
    const auto slot = integerAt(entries, kSlotKey);
    const auto sequence = integerAt(entries, kSequenceKey);
    // Checked before the casts below, which would otherwise wrap: a slot of -1 would become
    // 4294967295. Whether the slot exists in its ring is not checked here, since that takes the
    // ring's layout.
    if (!ring || !slot || !sequence || *slot < 0 || *slot > std::numeric_limits<std::uint32_t>::max() ||
        *sequence < 0)
        return std::nullopt;
    return SlotRef{*ring, static_cast<std::uint32_t>(*slot), static_cast<std::uint64_t>(*sequence)};
}

}  // namespace

Value makeSlotsHeader(std::int64_t ring, const SlotLayout& layout) {
    Value header = payloadFree(kSlotsDataType);
    header.set(kRingKey, ring);
    header.set(kSlotCountKey, layout.slotCount);
    header.set(KYScreenShareVideoFrameWidthKey, layout.width);
    header.set(KYScreenShareVideoFrameHeightKey, layout.height);
    return header;
}

std::optional<SlotsAnnouncement> parseSlotsHeader(const FrameHeader& header) {
    if (!hasDataType(header, kSlotsDataType)) return std::nullopt;
    const auto ring = integerAt(header.entries, kRingKey);
    const auto count = integerAt(header.entries, kSlotCountKey);
    if (!ring || !count || !header.width || !header.height) return std::nullopt;
    // The announced numbers are still 64-bit here; of() checks their ranges before narrowing them,
    // so 3 slots or a width of 0 yields no announcement.
    const std::optional<SlotLayout> layout = SlotLayout::of(*header.width, *header.height, *count);
    if (!layout) return std::nullopt;
    return SlotsAnnouncement{*ring, *layout};
}

Value withSlot(Value videoHeader, const SlotRef& ref) {
    return addSlot(videoHeader, ref);
}

std::optional<SlotRef> slotOf(const FrameHeader& header) {
    // Unlike parseReleaseHeader, this does not look at "dataType": a release line would yield its
    // slot too, so the caller must know it has a video header.
    return slotIn(header.entries);
}

Value makeReleaseHeader(const SlotRef& ref) {
    Value header = payloadFree(kReleaseDataType);
    return addSlot(header, ref);
}

std::optional<SlotRef> parseReleaseHeader(const FrameHeader& header) {
    if (!hasDataType(header, kReleaseDataType)) return std::nullopt;
    return slotIn(header.entries);
}

}  // namespace ky
