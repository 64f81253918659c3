#pragma once
// ky::ProcessMemory: the current process's resident memory (task_info's resident_size). Any thread.

#include <cstdint>

namespace ky {

class ProcessMemory {
  public:
    virtual ~ProcessMemory() = default;
    /// Resident memory in bytes, or 0 when it cannot be read.
    virtual std::int64_t residentBytes() = 0;
};

}  // namespace ky
