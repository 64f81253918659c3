#include "RURedOvarazEda/Platform/Linux/KYReadBuffer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace ky {

ReadBuffer::~ReadBuffer() {
    std::free(bytes_);
}

void ReadBuffer::consume(std::size_t n) {
    begin_ += n;
    if (begin_ != end_ || filling_) return;
    begin_ = end_ = 0;
    if (capacity_ > kLargestKeptEmpty) clear();
}

std::span<std::uint8_t> ReadBuffer::prepare() {
    if (capacity_ - end_ < receiveSize_ && begin_ > 0) {
        std::memmove(bytes_, data(), size());
        end_ -= begin_;
        begin_ = 0;
    }
    if (capacity_ - end_ < receiveSize_) {
        // Exactly what this receive needs: a bounded read must not make the block much larger than
        // its bound. glibc moves a large block by remapping it, not by copying.
        std::size_t grown = end_ + receiveSize_;
        void* moved = std::realloc(bytes_, grown);
        if (!moved) return {};
        bytes_ = static_cast<std::uint8_t*>(moved);
        capacity_ = grown;
    }
    filling_ = true;
    return {bytes_ + end_, receiveSize_};
}

void ReadBuffer::commit(std::size_t n) {
    end_ += n;
    filling_ = false;
    if (n == receiveSize_) receiveSize_ = std::min(2 * receiveSize_, kLargestReceive);
    consume(0);
}

void ReadBuffer::clear() {
    std::free(bytes_);
    bytes_ = nullptr;
    capacity_ = begin_ = end_ = 0;
    filling_ = false;
}

}  // namespace ky
