#pragma once
// ky::PayloadBlock: the bytes of one exact-length read, received in place into a malloc'd block that
// grows as they arrive: it starts at kFirstBlock (or the length, when smaller) and doubles, up to the
// length, each time it is full. A peer that announces a large payload and sends little costs little;
// glibc grows a large block by remapping it, not by copying, and the whole block becomes the payload's
// Data, without a copy either. A payload's block comes back to a small pool when the Data's last copy
// goes, and a later read of that very length is received into it whole: a steady stream of frames
// touches no fresh pages, and the pool only ever gives back sizes that were received in full before.
// The pool keeps kKeptBlocks at most, of the last length started (another length frees them), and
// exists from the first read received in place. One thread at a time.

#include <cstddef>
#include <cstdint>
#include <span>

#include <memory>

#include "RURedOvarazEda/Core/KYBlockPool.h"
#include "RURedOvarazEda/Core/KYData.h"

namespace ky {

class PayloadBlock {
public:
    static constexpr std::size_t kFirstBlock = 1024 * 1024;
    /// Payloads kept for reuse: one in the delegate's hands, one being received, one spare.
    static constexpr std::size_t kKeptBlocks = 3;

    PayloadBlock() = default;
    ~PayloadBlock();
    PayloadBlock(const PayloadBlock&) = delete;
    PayloadBlock& operator=(const PayloadBlock&) = delete;

    /// Starts a read of `length` bytes whose first `have` (fewer than `length`) are copied from
    /// `bytes`, into a kept block of that length if the pool has one. False, and nothing started, when
    /// the memory cannot be had.
    bool start(std::size_t length, const std::uint8_t* bytes, std::size_t have);
    /// A read was started and not taken or cleared since.
    bool active() const { return length_ > 0; }
    bool complete() const { return active() && filled_ == length_; }
    std::size_t filled() const { return filled_; }
    /// The bytes still to come.
    std::size_t missing() const { return length_ - filled_; }
    /// What the block holds in memory.
    std::size_t capacity() const { return capacity_; }
    /// The blocks the pool keeps now.
    std::size_t keptBlocks() const { return pool_ ? pool_->idleCount() : 0; }

    /// Room for the next receive: the rest of the block, grown first when it is full; the bytes
    /// received may move. Empty when the memory cannot be had, or when complete.
    std::span<std::uint8_t> prepare();
    /// `n` bytes of the room were filled.
    void commit(std::size_t n) { filled_ += n; }
    /// The payload once complete, an empty Data before; the block is the Data's from then on, and the
    /// pool's again once the Data's last copy has gone.
    Data take();
    void clear();

private:
    std::unique_ptr<BlockPool> pool_;
    std::uint8_t* bytes_ = nullptr;
    std::size_t capacity_ = 0;
    std::size_t length_ = 0;
    std::size_t filled_ = 0;
};

}  // namespace ky
