#pragma once
// task_info's resident_size on Linux: the resident set of /proc/self/statm, in bytes. glibc keeps freed
// heap memory resident unless it lies at the top of the heap; malloc_trim hands all of it back. Any
// thread; concurrent readings take turns.

#include <sys/types.h>

#include "RURedOvarazEda/Core/KYMutex.h"

#include "RURedOvarazEda/Platform/KYProcessMemory.h"

namespace ky {

class ProcStatmMemory final : public ProcessMemory {
public:
    ProcStatmMemory() = default;
    ~ProcStatmMemory() override;
    ProcStatmMemory(const ProcStatmMemory&) = delete;
    ProcStatmMemory& operator=(const ProcStatmMemory&) = delete;

    std::int64_t residentBytes() override;
    void returnFreedMemory() override;

private:
    // The file stays open: every sample takes a reading, and one pread costs a fraction of an open, a
    // read and a close. It belongs to the process that opened it; a forked child opens its own.
    Mutex mutex_;
    int fd_ KY_GUARDED_BY(mutex_) = -1;
    pid_t owner_ KY_GUARDED_BY(mutex_) = 0;
};

}  // namespace ky
