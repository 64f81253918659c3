#pragma once
// task_info's resident_size on Linux: the resident set of /proc/self/statm, in bytes. glibc keeps freed
// heap memory resident unless it lies at the top of the heap; malloc_trim hands all of it back.

#include "Platform/KYProcessMemory.h"

namespace ky {

class ProcStatmMemory final : public ProcessMemory {
public:
    std::int64_t residentBytes() override;
    void returnFreedMemory() override;
};

}  // namespace ky
