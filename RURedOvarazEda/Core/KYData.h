#pragma once
// ky::Data: shared, immutable bytes (the NSData of this library). Copies share the same bytes; any thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "RURedOvarazEda/KYExport.h"

namespace ky {

class KY_EXPORT Data {
public:
    /// An empty buffer (size 0, bytes() may be null).
    Data() = default;

    /// Copies `size` bytes from `bytes`; empty when the memory cannot be had (never throws).
    static Data copy(const void* bytes, std::size_t size);
    static Data copy(std::string_view text) { return copy(text.data(), text.size()); }

    /// Takes over a block from malloc without copying; it is freed with free when the last copy goes.
    /// Empty for null bytes, or when the memory to keep track of the block cannot be had: the block is
    /// freed at once then (never throws).
    static Data takeMalloc(void* bytes, std::size_t size);

    /// What gives a block back: called once with the block's bytes, on the thread that drops the last
    /// copy. It must not throw.
    using Release = std::function<void(std::uint8_t* bytes)>;
    /// Takes over `size` bytes at `bytes` without copying; `release` gets them back when the last copy
    /// goes. Null bytes give the empty buffer and call `release` at once (when it is set), as does
    /// memory to keep track of the block that cannot be had (never throws).
    static Data takeWithRelease(std::uint8_t* bytes, std::size_t size, Release release);

    /// A buffer of `size` uninitialised bytes that the caller fills through `*writable` before sharing it.
    /// Empty, with `*writable` null, for size 0 or when the memory cannot be had: it never throws, so
    /// that a caller on a socket's or a queue's thread drops what the bytes were for instead of ending
    /// the process.
    static Data allocate(std::size_t size, std::uint8_t** writable);

    /// The largest block allocate() and copy() take; a larger one fails as memory that cannot be had
    /// does. No bound but the allocator's unless lowered: a test lowers it to cause that failure at will.
    static void setLargestAllocation(std::size_t bytes);
    static std::size_t largestAllocation();

    const std::uint8_t* bytes() const { return block_ ? block_->bytes : nullptr; }
    std::size_t size() const { return block_ ? block_->size : 0; }
    bool empty() const { return size() == 0; }
    std::string_view view() const { return {reinterpret_cast<const char*>(bytes()), size()}; }

    /// True when both refer to the very same bytes object (not merely equal contents).
    bool isSameObject(const Data& other) const { return block_ == other.block_; }
    /// Equal contents.
    bool operator==(const Data& other) const { return view() == other.view(); }

private:
    struct Block {
        std::uint8_t* bytes = nullptr;
        std::size_t size = 0;
        Release release;
        Block() = default;
        Block(const Block&) = delete;
        Block& operator=(const Block&) = delete;
        ~Block();
    };
    explicit Data(std::shared_ptr<const Block> block) : block_(std::move(block)) {}
    std::shared_ptr<const Block> block_;
};

}  // namespace ky
