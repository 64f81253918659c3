/*
 * Keeps bytes in first-in, first-out order in one fixed block, copying in at the write position
 * and out at the read position, each in two pieces when the run crosses the block's end. A
 * separate count of held bytes decides what fits and what can be delivered, so every store and
 * fetch must move its position and the count together. Validity is checked before either one
 * touches memory.
 */
#include "RURedOvarazEda/Broadcast/KYScreen/AudioUtil/CDataRingBuffer.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace {

// memcpy must not see a null pointer, not even for 0 bytes.
void copyBytes(std::uint8_t* to, const std::uint8_t* from, std::size_t n) {
    if (n) std::memcpy(to, from, n);
}

}  // namespace

CDataRingBuffer::CDataRingBuffer(std::uint32_t capacity)
    : capacity_(std::min(capacity, ky::kRingBufferMaxCapacity)) {
    // Uninitialised on purpose: nothing is ever read that was not stored first.
    if (capacity_) storage_.reset(new (std::nothrow) std::uint8_t[capacity_]);
    // If the allocation failed, both positions are null while capacity_ stays nonzero, so
    // hasStorage must test the pointers too.
    writePosition_ = readPosition_ = storage_.get();
}

CDataRingBuffer::~CDataRingBuffer() = default;

bool CDataRingBuffer::hasStorage() const {
    return storage_ && writePosition_ && readPosition_ && capacity_ >= 1 &&
           capacity_ <= ky::kRingBufferMaxCapacity;
}

bool CDataRingBuffer::IsRingBufferInvalid() const {
    return !hasStorage() || storedLength_ > capacity_;
}

bool CDataRingBuffer::IsRingBufferFulled() const {
    return hasStorage() && storedLength_ >= capacity_;
}

bool CDataRingBuffer::IsRingBufferWillFulled(std::uint32_t length) const {
    return hasStorage() && std::uint64_t{storedLength_} + length >= capacity_;
}

std::uint32_t CDataRingBuffer::GetTotalDataLength() const {
    return IsRingBufferInvalid() ? 0 : storedLength_;
}

void CDataRingBuffer::Cleanup() {
    storedLength_ = 0;
    writePosition_ = readPosition_ = storage_.get();
}

void CDataRingBuffer::Reset() {
    Cleanup();
}

std::int64_t CDataRingBuffer::StoreData(const std::uint8_t* data, std::uint32_t length) {
    if (IsRingBufferInvalid() || (!data && length)) return -1;
    // One byte always stays free, so that equal positions can only mean empty.
    if (std::uint64_t{storedLength_} + length >= capacity_) return -1;
    if (readPosition_ > writePosition_) {
        // The stored bytes wrap already: the free room is the single gap before the read position.
        copyBytes(writePosition_, data, length);
        writePosition_ += length;
    } else if (const std::size_t head = roomToEnd(writePosition_); length >= head) {
        copyBytes(writePosition_, data, head);
        copyBytes(storage_.get(), data + head, length - head);
        writePosition_ = storage_.get() + (length - head);
    } else {
        copyBytes(writePosition_, data, length);
        writePosition_ += length;
    }
    storedLength_ += length;
    return 0;
}

std::int64_t CDataRingBuffer::FetchData(std::uint8_t* data, std::uint32_t& length) {
    if (!data || IsRingBufferInvalid()) return -1;
    const std::uint32_t total = GetTotalDataLength();
    if (total < length) {
        length = total;
        if (total == 0) return -1;
    }
    // Data wraps only while write is below read; from read 3 and write 2 of 8, fetching 6 takes 5
    // bytes, then 1.
    if (const std::size_t head = roomToEnd(readPosition_); writePosition_ < readPosition_ && length >= head) {
        copyBytes(data, readPosition_, head);
        copyBytes(data + head, storage_.get(), length - head);
        readPosition_ = storage_.get() + (length - head);
    } else {
        copyBytes(data, readPosition_, length);
        readPosition_ += length;
    }
    storedLength_ -= length;
    return 0;
}
