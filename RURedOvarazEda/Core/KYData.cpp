#include "RURedOvarazEda/Core/KYData.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

namespace ky {

namespace {
std::atomic<std::size_t> g_largestAllocation{std::numeric_limits<std::size_t>::max()};
}

Data::Block::~Block() {
    if (release)
        release(bytes);
    else
        std::free(bytes);
}

Data Data::takeMalloc(void* bytes, std::size_t size) {
    return takeWithRelease(static_cast<std::uint8_t*>(bytes), size, nullptr);  // no release: free()
}

// The block's bookkeeping, a few bytes, is the one allocation here; when even that cannot be had, the
// bytes go back at once and the buffer is empty, as for memory that cannot be had anywhere else.
Data Data::takeWithRelease(std::uint8_t* bytes, std::size_t size, Release release) {
    if (!bytes) {
        if (release) release(bytes);
        return Data();
    }
    try {
        auto block = std::make_shared<Block>();
        block->bytes = bytes;
        block->size = size;
        block->release = std::move(release);
        return Data(std::move(block));
    } catch (const std::bad_alloc&) {
        if (release)
            release(bytes);
        else
            std::free(bytes);
        return Data();
    }
}

Data Data::allocate(std::size_t size, std::uint8_t** writable) {
    // malloc, not a vector: the caller overwrites every byte, so no zero fill is paid for.
    void* bytes = size && size <= largestAllocation() ? std::malloc(size) : nullptr;
    Data data = takeMalloc(bytes, size);
    if (writable) *writable = data.empty() ? nullptr : static_cast<std::uint8_t*>(bytes);
    return data;
}

void Data::setLargestAllocation(std::size_t bytes) {
    g_largestAllocation.store(bytes, std::memory_order_relaxed);
}

std::size_t Data::largestAllocation() {
    return g_largestAllocation.load(std::memory_order_relaxed);
}

Data Data::copy(const void* bytes, std::size_t size) {
    if (!bytes || size == 0) return Data();
    std::uint8_t* out = nullptr;
    Data data = allocate(size, &out);
    if (out) std::memcpy(out, bytes, size);
    return data;
}

}  // namespace ky
