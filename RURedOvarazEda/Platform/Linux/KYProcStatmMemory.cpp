/*
 * Reads the process's resident size from /proc/self/statm through a descriptor kept open between
 * calls. The mutex guards the descriptor and its owner, while the parsing works on a local buffer
 * outside the lock. A failure to open, read or parse gives 0.
 */
#include "RURedOvarazEda/Platform/Linux/KYProcStatmMemory.h"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <charconv>

namespace ky {

ProcStatmMemory::~ProcStatmMemory() {
    if (fd_ >= 0) ::close(fd_);
}

std::int64_t ProcStatmMemory::residentBytes() {
    char buf[128];
    ssize_t n = 0;
    {
        MutexLock lock(mutex_);
        const pid_t self = ::getpid();
        if (fd_ >= 0 && owner_ != self) {
            ::close(fd_);  // inherited across a fork: it reads the parent
            fd_ = -1;
        }
        if (fd_ < 0) {
            fd_ = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
            owner_ = self;
        }
        // fd_ is still -1 here, so the next call tries to open the file again.
        if (fd_ < 0) return 0;
        // From offset 0 the file is generated afresh.
        n = ::pread(fd_, buf, sizeof buf, 0);
    }
    if (n <= 0) return 0;
    // "size resident shared ...", in pages.
    const char* const end = buf + n;
    long long size = 0, resident = 0;
    auto [afterSize, sizeError] = std::from_chars(buf, end, size);
    // For "5000 1200 300" the first number ends at the space, the second gives 1200, and with
    // 4096-byte pages the result is 4915200.
    if (sizeError != std::errc() || afterSize == end || *afterSize != ' ') return 0;
    auto [afterResident, residentError] = std::from_chars(afterSize + 1, end, resident);
    if (residentError != std::errc() || afterResident == afterSize + 1) return 0;
    static const long pageSize = sysconf(_SC_PAGESIZE);
    return static_cast<std::int64_t>(resident) * pageSize;
}

void ProcStatmMemory::returnFreedMemory() {
    malloc_trim(0);
}

}  // namespace ky
