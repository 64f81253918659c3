#include "Platform/Linux/KYProcStatmMemory.h"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>

namespace ky {

std::int64_t ProcStatmMemory::residentBytes() {
    // A raw read: this runs for every sample, so no stream objects or allocations.
    int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char buf[128];
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) return 0;
    buf[n] = '\0';
    long long size = 0, resident = 0;
    if (std::sscanf(buf, "%lld %lld", &size, &resident) != 2) return 0;
    static const long pageSize = sysconf(_SC_PAGESIZE);
    return static_cast<std::int64_t>(resident) * pageSize;
}

void ProcStatmMemory::returnFreedMemory() {
    malloc_trim(0);
}

}  // namespace ky
