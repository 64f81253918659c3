#pragma once
// ky::SlotReceiver: the host's side of one shared-memory connection's rings. A ring's announcement is
// taken with the region it brought, which is mapped read-only only once it proved sealed and of the size
// the host works out from the announced layout itself; a ring replaces the last only with a higher ring
// number. A frame's header must name the current ring, a slot within it that the host does not hold
// (the broadcaster would be writing over a frame the delegate may still read), a sequence number above
// the ring's last, and the ring's sides and frame size; what does not fit is refused as a bad header or
// size is on TCP. A frame taken is the slot's bytes themselves, no copy: the release goes back through
// the sender when the frame's last reference goes, from whichever thread that is, and keeps its ring
// mapped until then. Knows no socket; any thread.

#include <cstdint>
#include <functional>
#include <memory>

#include "RURedOvarazEda/Core/KYData.h"
#include "RURedOvarazEda/Core/KYError.h"
#include "RURedOvarazEda/Link/KYFrameHeader.h"
#include "RURedOvarazEda/Link/KYMessageRefusal.h"
#include "RURedOvarazEda/Link/KYSlotMessages.h"
#include "RURedOvarazEda/Platform/KYSharedMemory.h"

namespace ky {

class SlotReceiver {
public:
    /// Gives a slot back to the broadcaster; called once for every frame taken, on the thread that lets
    /// its last reference go, also after the receiver has gone.
    using ReleaseSender = std::function<void(const SlotRef&)>;
    explicit SlotReceiver(ReleaseSender sendRelease);
    ~SlotReceiver();
    SlotReceiver(const SlotReceiver&) = delete;
    SlotReceiver& operator=(const SlotReceiver&) = delete;

    enum class RingVerdict {
        Adopted,
        BadAnnouncement,  // no layout that fits, or a ring number not above the current one's
        NoRegion,         // nothing passed along
        RegionRefused,    // not sealed, of another size, or not mappable: `error` says which
    };
    RingVerdict adoptRing(const FrameHeader& header, std::unique_ptr<PassedRegion> region, Error* error);

    struct Frame {
        MessageRefusal refused = MessageRefusal::None;
        /// The slot's bytes, when not refused; empty, the slot given back already, when there was no
        /// memory to keep track of them.
        Data bytes;
    };
    Frame takeFrame(const FrameHeader& header);

    /// Slots of the current ring the host holds now.
    std::uint32_t heldCount() const;

    struct Ring;

private:
    const ReleaseSender sendRelease_;
    std::shared_ptr<Ring> ring_;
};

}  // namespace ky
