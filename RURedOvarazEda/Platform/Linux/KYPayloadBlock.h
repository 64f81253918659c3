#pragma once
// ky::PayloadBlock: the bytes of one exact-length read, received in place into a malloc'd block that
// grows as they arrive: it starts at kFirstBlock (or the length, when smaller) and doubles, up to the
// length, each time it is full. A peer that announces a large payload and sends little costs little;
// glibc grows a large block by remapping it, not by copying, and the whole block becomes the payload's
// Data, without a copy either. One thread at a time.

#include <cstddef>
#include <cstdint>
#include <span>

#include "Core/KYData.h"

namespace ky {

class PayloadBlock {
public:
    static constexpr std::size_t kFirstBlock = 1024 * 1024;

    PayloadBlock() = default;
    ~PayloadBlock();
    PayloadBlock(const PayloadBlock&) = delete;
    PayloadBlock& operator=(const PayloadBlock&) = delete;

    /// Starts a read of `length` bytes whose first `have` (fewer than `length`) are copied from
    /// `bytes`. False, and nothing started, when the memory cannot be had.
    bool start(std::size_t length, const std::uint8_t* bytes, std::size_t have);
    /// A read was started and not taken or cleared since.
    bool active() const { return length_ > 0; }
    bool complete() const { return active() && filled_ == length_; }
    std::size_t filled() const { return filled_; }
    /// What the block holds in memory.
    std::size_t capacity() const { return capacity_; }

    /// Room for the next receive: the rest of the block, grown first when it is full; the bytes
    /// received may move. Empty when the memory cannot be had, or when complete.
    std::span<std::uint8_t> prepare();
    /// `n` bytes of the room were filled.
    void commit(std::size_t n) { filled_ += n; }
    /// The payload once complete, an empty Data before; the block is the Data's from then on.
    Data take();
    void clear();

private:
    std::uint8_t* bytes_ = nullptr;
    std::size_t capacity_ = 0;
    std::size_t length_ = 0;
    std::size_t filled_ = 0;
};

}  // namespace ky
