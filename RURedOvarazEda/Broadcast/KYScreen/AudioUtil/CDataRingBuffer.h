#pragma once
// CDataRingBuffer: the byte ring behind IDataRingBuffer, with a fixed capacity of at most 1 MiB that
// holds at most capacity - 1 bytes. Allocates only at construction. Not synchronised: one caller at a time.

#include <cstdint>
#include <memory>

#include "RURedOvarazEda/Broadcast/KYScreen/AudioUtil/IDataRingBuffer.h"
#include "RURedOvarazEda/KYExport.h"

namespace ky {
/// The largest capacity a ring accepts; larger requests are cut to it.
inline constexpr std::uint32_t kRingBufferMaxCapacity = 1048576;
}  // namespace ky

class KY_EXPORT CDataRingBuffer final : public IDataRingBuffer {
public:
    /// A ring of min(capacity, 1 MiB) bytes. A capacity of 0, or storage that cannot be had, gives a
    /// buffer that stays invalid: every store and fetch is refused.
    explicit CDataRingBuffer(std::uint32_t capacity);
    ~CDataRingBuffer() override;
    CDataRingBuffer(const CDataRingBuffer&) = delete;
    CDataRingBuffer& operator=(const CDataRingBuffer&) = delete;

    std::int64_t StoreData(const std::uint8_t* data, std::uint32_t length) override;
    std::int64_t FetchData(std::uint8_t* data, std::uint32_t& length) override;
    void Cleanup() override;
    void Reset() override;
    std::uint32_t GetTotalDataLength() const override;
    bool IsRingBufferInvalid() const override;
    bool IsRingBufferFulled() const override;
    /// Whether a store of `length` bytes would be refused for want of room (false for an invalid buffer).
    bool IsRingBufferWillFulled(std::uint32_t length) const;

private:
    // The positions and the capacity are in place; says nothing about the stored length.
    bool hasStorage() const;
    // Bytes from `position` to the end of the storage (positions never rest at the end itself).
    std::size_t roomToEnd(const std::uint8_t* position) const {
        return static_cast<std::size_t>(storage_.get() + capacity_ - position);
    }

    std::unique_ptr<std::uint8_t[]> storage_;
    std::uint8_t* writePosition_ = nullptr;
    std::uint8_t* readPosition_ = nullptr;
    std::uint32_t storedLength_ = 0;
    std::uint32_t capacity_ = 0;
};
