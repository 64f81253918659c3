#pragma once
// task_info's resident_size on Linux: the resident set of /proc/self/statm, in bytes.

#include "Platform/KYProcessMemory.h"

namespace ky {

class ProcStatmMemory final : public ProcessMemory {
  public:
    std::int64_t residentBytes() override;
};

}  // namespace ky
