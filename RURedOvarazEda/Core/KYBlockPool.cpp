/*
 * Kept blocks sit on a shelf that the pool owns, while each buffer handed out carries a release
 * function holding only a weak reference to it. take() tries takeKept(), falls back on malloc, and
 * wraps the result with adopt(); the release function later shelves the block or frees it.
 */
#include "RURedOvarazEda/Core/KYBlockPool.h"

#include <cstdlib>
#include <vector>

#include "RURedOvarazEda/Core/KYMutex.h"

namespace ky {

struct BlockPool::Shelf {
    const std::size_t maxIdle;
    mutable Mutex mutex;
    std::size_t size KY_GUARDED_BY(mutex) = 0;  // the size of every block kept
    std::vector<std::uint8_t*> idle KY_GUARDED_BY(mutex);

    // Reserving up front matters because keep() runs inside a release function, which must not
    // throw.
    explicit Shelf(std::size_t max) : maxIdle(max) { idle.reserve(max); }
    ~Shelf() { freeIdle(); }
    void freeIdle() KY_REQUIRES(mutex) {
        for (std::uint8_t* block : idle) std::free(block);
        idle.clear();
    }
    // Keeps the block when it is of the current size and there is room; true if kept.
    bool keep(std::uint8_t* block, std::size_t blockSize) KY_REQUIRES(mutex) {
        if (blockSize != size || idle.size() >= maxIdle) return false;
        idle.push_back(block);  // within the reserved capacity: never allocates
        return true;
    }
};

BlockPool::BlockPool(std::size_t maxIdle) : shelf_(std::make_shared<Shelf>(maxIdle)) {}

BlockPool::~BlockPool() = default;

Data BlockPool::take(std::size_t size, std::uint8_t** writable) {
    std::uint8_t* block = takeKept(size);
    if (!block && size > 0) block = static_cast<std::uint8_t*>(std::malloc(size));
    if (writable) *writable = block;
    return adopt(block, size);
}

std::uint8_t* BlockPool::takeKept(std::size_t size) {
    if (size == 0) return nullptr;
    MutexLock lock(shelf_->mutex);
    // The shelf's size changes even when nothing is kept, so the malloc'd block that follows can
    // come back to it.
    if (size != shelf_->size) {
        shelf_->freeIdle();
        shelf_->size = size;
    }
    if (shelf_->idle.empty()) return nullptr;
    std::uint8_t* block = shelf_->idle.back();
    shelf_->idle.pop_back();
    return block;
}

Data BlockPool::adopt(std::uint8_t* block, std::size_t size) {
    if (!block) return Data();
    std::weak_ptr<Shelf> home = shelf_;
    // The size is captured per block: if 100 bytes are taken and then 200, the 100-byte block no
    // longer matches on its return and is freed.
    return Data::takeWithRelease(block, size, [home = std::move(home), size](std::uint8_t* bytes) {
        // The locked pointer keeps the shelf and its mutex alive through keep(), even if the pool
        // is destroyed meanwhile.
        if (const std::shared_ptr<Shelf> shelf = home.lock()) {
            MutexLock lock(shelf->mutex);
            if (shelf->keep(bytes, size)) return;
        }
        std::free(bytes);
    });
}

void BlockPool::letGo() {
    MutexLock lock(shelf_->mutex);
    shelf_->freeIdle();
    shelf_->size = 0;  // no block is of size 0: none that comes back is kept
}

std::size_t BlockPool::idleCount() const {
    MutexLock lock(shelf_->mutex);
    return shelf_->idle.size();
}

}  // namespace ky
