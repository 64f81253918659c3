/*
 * Collects one payload in a malloc'd block: start() sets it up, prepare() and commit() alternate
 * until filled_ reaches length_, and take() passes the block to a Data through the pool. Until
 * then the block is owned here, so clear(), the destructor and a new start() each free it.
 */
#include "RURedOvarazEda/Platform/Linux/KYPayloadBlock.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace ky {

PayloadBlock::~PayloadBlock() {
    std::free(bytes_);
}

bool PayloadBlock::start(std::size_t length, const std::uint8_t* bytes, std::size_t have) {
    clear();
    if (!pool_) {
        try {
            pool_ = std::make_unique<BlockPool>(kKeptBlocks);
        } catch (const std::bad_alloc&) {
            return false;
        }
    }
    std::size_t first = length;
    void* block = pool_->takeKept(length);
    if (!block) {
        // For 3 MiB with nothing received yet the block is 1 MiB, and prepare() grows it to 2 and
        // then 3 MiB. A larger `have` raises the first size so that the copy below fits.
        first = std::max(std::min(length, kFirstBlock), have);
        block = std::malloc(first);
    }
    if (!block) return false;
    bytes_ = static_cast<std::uint8_t*>(block);
    if (have) std::memcpy(bytes_, bytes, have);
    capacity_ = first;
    length_ = length;
    filled_ = have;
    return true;
}

std::span<std::uint8_t> PayloadBlock::prepare() {
    if (!active() || complete()) return {};
    if (filled_ == capacity_) {
        std::size_t grown = std::min(2 * capacity_, length_);
        void* moved = std::realloc(bytes_, grown);
        // A failed realloc leaves the old block valid and still owned, so the fields stay as they
        // were.
        if (!moved) return {};
        bytes_ = static_cast<std::uint8_t*>(moved);
        capacity_ = grown;
    }
    return {bytes_ + filled_, capacity_ - filled_};
}

Data PayloadBlock::take() {
    if (!complete()) return Data();
    Data payload = pool_->adopt(bytes_, length_);
    bytes_ = nullptr;
    capacity_ = length_ = filled_ = 0;
    return payload;
}

void PayloadBlock::clear() {
    std::free(bytes_);
    bytes_ = nullptr;
    capacity_ = length_ = filled_ = 0;
}

}  // namespace ky
