#pragma once
// ky::BlockPool: a few blocks of one size kept between uses, so that a steady stream of buffers of one
// size (converted video frames) takes no fresh pages. A buffer taken from the pool gives its block back
// when its last copy goes, on whatever thread that is; a block that comes back to a pool that is full,
// destroyed, or serving another size by then is freed. Thread-safe.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "RURedOvarazEda/Core/KYData.h"
#include "RURedOvarazEda/KYExport.h"

namespace ky {

class KY_EXPORT BlockPool {
public:
    /// Keeps at most `maxIdle` blocks between uses.
    explicit BlockPool(std::size_t maxIdle);
    /// Frees the blocks kept; blocks still out are freed by their last owners.
    ~BlockPool();
    BlockPool(const BlockPool&) = delete;
    BlockPool& operator=(const BlockPool&) = delete;

    /// A buffer of `size` bytes that the caller fills through `*writable` before sharing it: a kept block
    /// (holding an earlier buffer's bytes) or a fresh one. A size other than the last one taken frees the
    /// blocks kept. Empty, with `*writable` null, for size 0 or when memory ran out.
    Data take(std::size_t size, std::uint8_t** writable);

    /// A kept block of exactly `size` bytes, now the caller's, or null when none is kept; never a fresh
    /// one. A size other than the last one taken frees the blocks kept, as take() does. Pair it with
    /// adopt(), or free it.
    std::uint8_t* takeKept(std::size_t size);
    /// Shares a malloc'd block of `size` bytes (filled by the caller) as a buffer whose block comes back
    /// to this pool when its last copy goes, as a block from take() does. Empty for a null block.
    Data adopt(std::uint8_t* block, std::size_t size);

    /// Frees the blocks kept, and those out as they come back, until the next take: a stream that ends
    /// leaves nothing behind.
    void letGo();

    /// The blocks kept now.
    std::size_t idleCount() const;

private:
    struct Shelf;
    // Shared with the release functions of the blocks out, which find it gone once the pool is.
    std::shared_ptr<Shelf> shelf_;
};

}  // namespace ky
