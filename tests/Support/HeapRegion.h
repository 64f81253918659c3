#pragma once
// Shared regions in this process's own memory, for logic tests: a writable one, a passed one that maps
// read-only to the same bytes, refusing as the real mapping does when it is told the region is not sealed
// or its size is not the one expected, and a shared memory that makes them (a heap block is fixed in size,
// so each counts as sealed). Any thread.

#include <cstddef>
#include <memory>
#include <vector>

#include "RURedOvarazEda/Platform/KYSharedMemory.h"

namespace ky::test {

class HeapRegion final : public WritableSharedRegion, public std::enable_shared_from_this<HeapRegion> {
public:
    explicit HeapRegion(std::size_t size) : bytes_(size) {}
    const std::uint8_t* bytes() const override { return bytes_.data(); }
    std::size_t size() const override { return bytes_.size(); }
    std::uint8_t* writableBytes() override { return bytes_.data(); }

private:
    std::vector<std::uint8_t> bytes_;
};

class PassedHeapRegion final : public PassedRegion {
public:
    PassedHeapRegion(std::shared_ptr<HeapRegion> region, bool sealed)
        : region_(std::move(region)), sealed_(sealed) {}
    std::shared_ptr<const SharedRegion> mapReadOnly(std::size_t expectedSize, Error* error) override;

private:
    std::shared_ptr<HeapRegion> region_;
    const bool sealed_;
};

/// Makes zeroed heap regions, refusing 0 bytes as the real memory does.
class HeapSharedMemory final : public SharedMemory {
public:
    std::shared_ptr<WritableSharedRegion> makeRegion(std::size_t size, Error* error) override;
};

}  // namespace ky::test
