/*
 * Lends out the slots of a shared-memory ring as frames and keeps track of which are out.
 * adoptRing has to succeed before takeFrame accepts anything; takeFrame then checks a header
 * against that ring, marks its slot held and wraps the slot's bytes in a Data. That Data's release
 * clears the mark and sends the slot back. The held flags are what releases share with the
 * receiver, so they sit behind the ring's own mutex.
 */
#include "RURedOvarazEda/Host/KYSlotReceiver.h"

#include <mutex>
#include <vector>

#include "RURedOvarazEda/Core/KYMutex.h"

namespace ky {

struct SlotReceiver::Ring {
    std::int64_t number = 0;
    SlotLayout layout;
    std::shared_ptr<const SharedRegion> region;
    std::uint64_t lastSequence = 0;  // the receiver's alone
    mutable Mutex heldMutex;
    std::vector<bool> held KY_GUARDED_BY(heldMutex);

    bool isHeld(std::uint32_t slot) const {
        MutexLock lock(heldMutex);
        return held[slot];
    }
    void setHeld(std::uint32_t slot, bool value) {
        MutexLock lock(heldMutex);
        held[slot] = value;
    }
};

SlotReceiver::SlotReceiver(ReleaseSender sendRelease) : sendRelease_(std::move(sendRelease)) {}

SlotReceiver::~SlotReceiver() = default;

SlotReceiver::RingVerdict SlotReceiver::adoptRing(const FrameHeader& header,
                                                  std::unique_ptr<PassedRegion> region, Error* error) {
    const std::optional<SlotsAnnouncement> announced = parseSlotsHeader(header);
    // The first ring may have any number. With ring 3 current, 2 and 3 are refused and 4 passes.
    if (!announced || (ring_ && announced->ring <= ring_->number)) return RingVerdict::BadAnnouncement;
    if (!region) return RingVerdict::NoRegion;
    std::shared_ptr<const SharedRegion> mapped = region->mapReadOnly(announced->layout.regionBytes, error);
    if (!mapped) return RingVerdict::RegionRefused;
    // Filled completely before it replaces ring_, so a refusal above leaves the current ring in
    // use. Its lastSequence starts at 0, so its first frame needs a sequence of at least 1.
    auto ring = std::make_shared<Ring>();
    ring->number = announced->ring;
    ring->layout = announced->layout;
    ring->region = std::move(mapped);
    {
        MutexLock lock(ring->heldMutex);
        ring->held.assign(ring->layout.slotCount, false);
    }
    ring_ = std::move(ring);
    return RingVerdict::Adopted;
}

SlotReceiver::Frame SlotReceiver::takeFrame(const FrameHeader& header) {
    const std::optional<SlotRef> ref = slotOf(header);
    Ring* ring = ring_.get();
    // The slot bound has to hold before isHeld, whose vector index is unchecked. Gaps in the
    // sequence are fine: after 7, 7 is refused but 9 passes.
    if (!ref || !ring || ref->ring != ring->number || ref->slot >= ring->layout.slotCount ||
        ref->sequence <= ring->lastSequence)
        return {MessageRefusal::BadHeader, Data()};
    const SlotLayout& layout = ring->layout;
    // An absent dataSize, width or height compares unequal, so it is refused here too.
    if (header.dataSize != static_cast<std::int64_t>(layout.slotBytes) || header.width != layout.width ||
        header.height != layout.height)
        return {MessageRefusal::BadSize, Data()};
    if (ring->isHeld(ref->slot)) return {MessageRefusal::BadHeader, Data()};
    ring->lastSequence = ref->sequence;
    // Marked before the Data is made, because a failure there runs the release at once; marking
    // afterwards would leave the slot held for good.
    ring->setHeld(ref->slot, true);
    auto* bytes = const_cast<std::uint8_t*>(ring->region->bytes() + layout.offset(ref->slot));
    // The release keeps the ring, and so its mapping, until the frame's last reference has gone.
    Data frame = Data::takeWithRelease(bytes, layout.slotBytes,
                                       [kept = ring_, ref = *ref, send = sendRelease_](std::uint8_t*) {
                                           // Cleared before sending: once the slot is given back,
                                           // a new frame may arrive in it, and takeFrame would
                                           // refuse that while the mark stood.
                                           kept->setHeld(ref.slot, false);
                                           send(ref);
                                       });
    // Empty when there was no memory to track it, and given back already: dropped as an unreadable
    // payload is.
    return {MessageRefusal::None, std::move(frame)};
}

std::uint32_t SlotReceiver::heldCount() const {
    if (!ring_) return 0;
    MutexLock lock(ring_->heldMutex);
    std::uint32_t count = 0;
    for (bool one : ring_->held) count += one ? 1 : 0;
    return count;
}

}  // namespace ky
