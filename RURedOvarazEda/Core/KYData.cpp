#include "RURedOvarazEda/Core/KYData.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace ky {

Data::Block::~Block() {
    if (release)
        release(bytes);
    else
        std::free(bytes);
}

Data Data::takeMalloc(void* bytes, std::size_t size) {
    auto block = std::make_shared<Block>();
    block->bytes = static_cast<std::uint8_t*>(bytes);
    block->size = bytes ? size : 0;
    return Data(std::move(block));
}

Data Data::takeWithRelease(std::uint8_t* bytes, std::size_t size, Release release) {
    if (!bytes) {
        if (release) release(bytes);
        return Data();
    }
    auto block = std::make_shared<Block>();
    block->bytes = bytes;
    block->size = size;
    block->release = std::move(release);
    return Data(std::move(block));
}

Data Data::allocate(std::size_t size, std::uint8_t** writable) {
    // malloc, not a vector: the caller overwrites every byte, so no zero fill is paid for.
    void* bytes = size ? std::malloc(size) : nullptr;
    if (size && !bytes) throw std::bad_alloc();
    if (writable) *writable = static_cast<std::uint8_t*>(bytes);
    return takeMalloc(bytes, size);
}

Data Data::copy(const void* bytes, std::size_t size) {
    if (!bytes || size == 0) return Data();
    std::uint8_t* out = nullptr;
    Data data = allocate(size, &out);
    std::memcpy(out, bytes, size);
    return data;
}

}  // namespace ky
