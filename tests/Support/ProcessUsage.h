#pragma once
// What this process holds, read from /proc/self: resident memory now and at its peak, open file
// descriptors, threads. Any thread.

#include <cstdint>
#include <string>

namespace ky::test {

/// Under a sanitizer most of a process's resident memory is the sanitizer's own (runtime, shadow,
/// quarantine), so the figures say nothing of the code under test.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kResidentMemoryIsMeaningful = false;
#else
inline constexpr bool kResidentMemoryIsMeaningful = true;
#endif

struct ProcessUsage {
    std::int64_t residentBytes = 0;
    std::int64_t peakResidentBytes = 0;  // the kernel's high-water mark (VmHWM)
    std::int64_t addressSpaceBytes = 0;  // all mapped memory (VmSize), touched or not
    int fileDescriptors = 0;
    int threads = 0;

    static ProcessUsage now();
    /// The same once the allocator has handed the memory it keeps free back to the system: resident
    /// memory is then what is in use, without the frame buffers the allocator happened to keep.
    static ProcessUsage inUse();
    /// "rss=... peak=... vm=... fds=... threads=...", as a peer reports it.
    std::string text() const;
    /// Reads text() back; all zeros for anything else.
    static ProcessUsage parse(const std::string& text);
};

}  // namespace ky::test
