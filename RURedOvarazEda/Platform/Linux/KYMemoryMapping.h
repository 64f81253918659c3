#pragma once
// ky::MemoryMapping: one shared mapping of a descriptor's bytes, unmapped when it goes. Any thread.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "RURedOvarazEda/Core/KYError.h"

namespace ky {

class MemoryMapping {
public:
    /// Maps `size` bytes of `fd` from its start, shared, writable or read-only; pages become resident as
    /// they are first touched. Null with `error` set when the system refuses.
    static std::unique_ptr<MemoryMapping> map(int fd, std::size_t size, bool writable, Error* error);
    ~MemoryMapping();
    MemoryMapping(const MemoryMapping&) = delete;
    MemoryMapping& operator=(const MemoryMapping&) = delete;

    std::uint8_t* bytes() const { return bytes_; }
    std::size_t size() const { return size_; }

private:
    MemoryMapping(std::uint8_t* bytes, std::size_t size) : bytes_(bytes), size_(size) {}
    std::uint8_t* const bytes_;
    const std::size_t size_;
};

/// An error in the system's POSIX domain for `code` (an errno), saying what failed.
Error systemError(int code, const std::string& what);

}  // namespace ky
