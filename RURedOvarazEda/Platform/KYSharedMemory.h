#pragma once
// ky::SharedMemory: memory two processes of one machine share, for the shared-memory transport. The
// maker's region is writable and fixed in size for good (sealed), so the other process can map it without
// fear of it shrinking under its reads; the receiver maps what it was passed only after checking that.
// Made by ky::Platform's sharedMemory service; regions are used from any thread.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "RURedOvarazEda/Core/KYError.h"
#include "RURedOvarazEda/KYExport.h"

namespace ky {

/// A mapped region; unmapped when the last reference goes.
class KY_EXPORT SharedRegion {
public:
    virtual ~SharedRegion() = default;
    virtual const std::uint8_t* bytes() const = 0;
    virtual std::size_t size() const = 0;
};

/// The maker's view of a region: writable by this process only. Its size can never change, and no process
/// that is passed it can map it writable where the system allows that seal.
class KY_EXPORT WritableSharedRegion : public SharedRegion {
public:
    virtual std::uint8_t* writableBytes() = 0;
};

/// A region as a packet brought it: not mapped yet. Dropping it releases what the system passed.
class KY_EXPORT PassedRegion {
public:
    virtual ~PassedRegion() = default;
    /// Maps the region read-only once it proved fixed in size (sealed against shrinking, growing and
    /// further seals) and exactly `expectedSize` bytes long; null with `error` set otherwise. At most once.
    virtual std::shared_ptr<const SharedRegion> mapReadOnly(std::size_t expectedSize, Error* error) = 0;
};

class KY_EXPORT SharedMemory {
public:
    virtual ~SharedMemory() = default;
    /// A new sealed region of `size` bytes (more than 0), zeroed; null with `error` set when the system
    /// cannot make one.
    virtual std::shared_ptr<WritableSharedRegion> makeRegion(std::size_t size, Error* error) = 0;
};

}  // namespace ky
