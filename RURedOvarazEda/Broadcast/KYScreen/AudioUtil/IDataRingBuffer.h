#pragma once
// IDataRingBuffer: a first-in, first-out byte store with all-or-nothing stores. Not synchronised: its
// owner serialises every call (the host does so on its lock queue).

#include <cstdint>

#include "RURedOvarazEda/KYExport.h"

class KY_EXPORT IDataRingBuffer {
public:
    /// Frees the buffer and its storage; deleting through this interface destroys the whole object.
    virtual ~IDataRingBuffer() = default;
    /// Appends `length` bytes read from `data`, all or nothing: 0 stored, -1 refused (nothing stored).
    virtual std::int64_t StoreData(const std::uint8_t* data, std::uint32_t length) = 0;
    /// Moves up to `length` bytes from the front into `data`; on return `length` is the count delivered.
    /// 0 when something (or a request of 0) was served, -1 when nothing was (length 0 if the buffer is
    /// empty).
    virtual std::int64_t FetchData(std::uint8_t* data, std::uint32_t& length) = 0;
    /// Empties the buffer; the storage stays allocated.
    virtual void Cleanup() = 0;
    /// Empties the buffer, as Cleanup does.
    virtual void Reset() = 0;
    /// Bytes held; 0 for an invalid buffer.
    virtual std::uint32_t GetTotalDataLength() const = 0;
    virtual bool IsRingBufferInvalid() const = 0;
    /// Whether the buffer holds its whole capacity (never after stores alone: they stop one byte short).
    virtual bool IsRingBufferFulled() const = 0;
};
