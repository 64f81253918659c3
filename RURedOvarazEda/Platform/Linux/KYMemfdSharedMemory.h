#pragma once
// ky::MemfdSharedMemory: shared regions as sealed memfds. A region is made, sized and mapped writable
// here, then sealed against shrinking, growing and further seals, and against any later writable mapping
// (F_SEAL_FUTURE_WRITE) where the kernel has that seal: the process it is passed to can read it only, and
// it can never lose pages under that process's reads. Any thread.

#include <memory>

#include "RURedOvarazEda/Platform/KYSharedMemory.h"

namespace ky {

class MemfdSharedMemory final : public SharedMemory {
public:
    std::shared_ptr<WritableSharedRegion> makeRegion(std::size_t size, Error* error) override;
};

/// The memfd behind a region MemfdSharedMemory made, to pass along with a packet; -1 for any other region.
int memfdDescriptor(const WritableSharedRegion& region);

}  // namespace ky
