#pragma once
// ky::ProcessMemory: the current process's resident memory (task_info's resident_size). Any thread.

#include <cstdint>

#include "RURedOvarazEda/KYExport.h"

namespace ky {

class KY_EXPORT ProcessMemory {
public:
    virtual ~ProcessMemory() = default;
    /// Resident memory in bytes, or 0 when it cannot be read.
    virtual std::int64_t residentBytes() = 0;
    /// Hands memory that the process has freed but its allocator still keeps back to the system, so that
    /// the next reading counts what is in use. Costly (the allocator walks its free blocks): for when a
    /// reading has come out too high. By default nothing is kept, so nothing is done.
    virtual void returnFreedMemory() {}
};

}  // namespace ky
