/*
 * Stands in for shared memory with heap blocks: a region is made writable, then mapped once
 * through its passed form, which hands out the same block, not a copy.
 */
#include "Support/HeapRegion.h"

#include "RURedOvarazEda/Core/KYErrorDomains.h"

namespace ky::test {

// The move empties `region_` before the checks, so a refused call uses the region up too: after a
// WrongSize, the next call gets NotSharedMemory.
std::shared_ptr<const SharedRegion> PassedHeapRegion::mapReadOnly(std::size_t expectedSize, Error* error) {
    std::shared_ptr<HeapRegion> region = std::move(region_);
    Error refused;
    if (!region)
        refused = Error::withDescription(kSharedMemoryErrorDomain, SharedMemoryErrorCode::NotSharedMemory,
                                         "mapped once already");
    else if (!sealed_)
        refused =
            Error::withDescription(kSharedMemoryErrorDomain, SharedMemoryErrorCode::NotSealed, "not sealed");
    else if (region->size() != expectedSize)
        refused =
            Error::withDescription(kSharedMemoryErrorDomain, SharedMemoryErrorCode::WrongSize, "wrong size");
    else
        return region;
    // `error` may be null; the null result alone then tells the refusal.
    if (error) *error = refused;
    return nullptr;
}

std::shared_ptr<WritableSharedRegion> HeapSharedMemory::makeRegion(std::size_t size, Error* error) {
    if (size > 0) return std::make_shared<HeapRegion>(size);
    if (error)
        *error = Error::withDescription(kSharedMemoryErrorDomain, SharedMemoryErrorCode::WrongSize,
                                        "a shared region of 0 bytes");
    return nullptr;
}

}  // namespace ky::test
