/*
 * A slot goes from Free to Writing in claim(), then to Held in sent() or back to Free in
 * abandon(), and release() takes Held back to Free, each under the one mutex. The sequence stamped
 * at the claim ties later calls to that use of the slot, so one naming an older sequence leaves a
 * reused slot alone.
 */
#include "RURedOvarazEda/Broadcast/KYSlotRing.h"

#include <algorithm>

namespace ky {

SlotRing::SlotRing(std::uint32_t slotCount) : slotCount_(slotCount), slots_(slotCount) {}

std::optional<SlotRing::Claim> SlotRing::claim() {
    MutexLock lock(mutex_);
    for (std::uint32_t index = 0; index < slotCount_; ++index) {
        Slot& slot = slots_[index];
        if (slot.state != State::Free) continue;
        slot.state = State::Writing;
        slot.sequence = nextSequence_++;
        // A high-water count, not an index: first claiming slot 2 makes it 3, and a later claim of
        // slot 0 leaves it at 3.
        slotsUsed_ = std::max(slotsUsed_, index + 1);
        return Claim{index, slot.sequence};
    }
    ++dropped_;
    return std::nullopt;
}

void SlotRing::sent(const Claim& claim) {
    MutexLock lock(mutex_);
    Slot& slot = slots_.at(claim.slot);
    if (slot.state == State::Writing && slot.sequence == claim.sequence) slot.state = State::Held;
}

void SlotRing::abandon(const Claim& claim) {
    MutexLock lock(mutex_);
    Slot& slot = slots_.at(claim.slot);
    if (slot.state == State::Writing && slot.sequence == claim.sequence) slot.state = State::Free;
}

SlotRing::Release SlotRing::release(std::uint32_t slot, std::uint64_t sequence) {
    MutexLock lock(mutex_);
    // The range test comes first so that the indexing stays in bounds. A slot still Writing is
    // refused too, so sent() must precede the release.
    if (slot >= slots_.size() || slots_[slot].state != State::Held || slots_[slot].sequence != sequence) {
        ++refused_;
        return Release::NotHeld;
    }
    slots_[slot].state = State::Free;
    return Release::Freed;
}

std::uint32_t SlotRing::heldCount() const {
    MutexLock lock(mutex_);
    std::uint32_t held = 0;
    for (const Slot& slot : slots_) held += slot.state == State::Held ? 1 : 0;
    return held;
}

std::uint32_t SlotRing::slotsUsed() const {
    MutexLock lock(mutex_);
    return slotsUsed_;
}

std::uint64_t SlotRing::framesDropped() const {
    MutexLock lock(mutex_);
    return dropped_;
}

std::uint64_t SlotRing::releasesRefused() const {
    MutexLock lock(mutex_);
    return refused_;
}

}  // namespace ky
