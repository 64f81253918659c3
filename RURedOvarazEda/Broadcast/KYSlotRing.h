#pragma once
// ky::SlotRing: the broadcaster's bookkeeping of one shared-memory ring's slots. A slot is free, being
// written (claimed by a send), or held: sent to the host, which gives it back by a release naming its
// sequence number. A send takes the lowest free slot, so a host that gives frames back promptly keeps the
// writes within the first few slots and the rest of the ring is never touched; one that finds no free slot
// gets none and the frame is dropped: the ring never waits and never grows. A release of a slot the host does
// not hold (another sequence, a slot out of range, one given back already) changes nothing and is counted.
// Knows no socket or memory; any thread.

#include <cstdint>
#include <optional>
#include <vector>

#include "RURedOvarazEda/Core/KYMutex.h"

namespace ky {

class SlotRing {
public:
    /// `slotCount` slots, all free; sequence numbers start at 1.
    explicit SlotRing(std::uint32_t slotCount);

    struct Claim {
        std::uint32_t slot = 0;
        std::uint64_t sequence = 0;
    };
    /// A free slot, now being written, with the sequence number of its frame; nothing when every slot is
    /// being written or held (counted as a drop).
    std::optional<Claim> claim();
    /// The claimed slot's frame went to the host: held until it gives it back.
    void sent(const Claim& claim);
    /// The claimed slot's frame did not go out: free again.
    void abandon(const Claim& claim);

    enum class Release { Freed, NotHeld };
    Release release(std::uint32_t slot, std::uint64_t sequence);

    std::uint32_t slotCount() const { return slotCount_; }
    /// How many of the first slots have ever been claimed: the ring's memory that was written.
    std::uint32_t slotsUsed() const;
    std::uint32_t heldCount() const;
    std::uint64_t framesDropped() const;
    std::uint64_t releasesRefused() const;

private:
    enum class State : std::uint8_t { Free, Writing, Held };
    struct Slot {
        State state = State::Free;
        std::uint64_t sequence = 0;
    };
    const std::uint32_t slotCount_;
    mutable Mutex mutex_;
    std::vector<Slot> slots_ KY_GUARDED_BY(mutex_);
    std::uint64_t nextSequence_ KY_GUARDED_BY(mutex_) = 1;
    std::uint32_t slotsUsed_ KY_GUARDED_BY(mutex_) = 0;
    std::uint64_t dropped_ KY_GUARDED_BY(mutex_) = 0;
    std::uint64_t refused_ KY_GUARDED_BY(mutex_) = 0;
};

}  // namespace ky
