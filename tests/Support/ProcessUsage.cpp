/*
 * Samples the process's memory, descriptor and thread figures from /proc/self and carries them
 * between processes as one line of text. The figures are read one after another, so they do not
 * describe a single instant while other threads are at work.
 */
#include "Support/ProcessUsage.h"

#include <malloc.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace ky::test {

namespace {

// The entries of a /proc/self folder.
int countEntries(const char* folder) {
    // The error_code forms keep a failure from throwing; the count then stops at what was reached,
    // 0 if the folder did not open.
    int n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(folder, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++n;
    return n;
}

// A "Key:   123 kB" line of /proc/self/status, in bytes.
std::int64_t statusBytes(const std::string& key) {
    std::ifstream status("/proc/self/status");
    // The colon keeps a key from matching a longer one. stoll skips the blanks and stops at the
    // unit, so "VmRSS:   123 kB" gives 123 * 1024 = 125952.
    for (std::string line; std::getline(status, line);)
        if (line.starts_with(key + ":")) return std::stoll(line.substr(key.size() + 1)) * 1024;
    return 0;
}

}  // namespace

ProcessUsage ProcessUsage::now() {
    ProcessUsage u;
    u.residentBytes = statusBytes("VmRSS");
    u.peakResidentBytes = statusBytes("VmHWM");
    u.addressSpaceBytes = statusBytes("VmSize");
    u.fileDescriptors = countEntries("/proc/self/fd") - 1;  // less the listing's own
    u.threads = countEntries("/proc/self/task");
    return u;
}

ProcessUsage ProcessUsage::inUse() {
    // Has to come before the reading, or the free memory would still count as resident.
    malloc_trim(0);
    return now();
}

std::string ProcessUsage::text() const {
    std::ostringstream out;
    out << "rss=" << residentBytes << " peak=" << peakResidentBytes << " vm=" << addressSpaceBytes
        << " fds=" << fileDescriptors << " threads=" << threads;
    return out.str();
}

ProcessUsage ProcessUsage::parse(const std::string& text) {
    ProcessUsage u;
    long long rss = 0, peak = 0, vm = 0;
    int fds = 0, threads = 0;
    // Scanned into locals and copied only when all five fields were read, so a partial match
    // leaves no mix of read and default figures.
    if (std::sscanf(text.c_str(), "rss=%lld peak=%lld vm=%lld fds=%d threads=%d", &rss, &peak, &vm, &fds,
                    &threads) == 5) {
        u.residentBytes = rss;
        u.peakResidentBytes = peak;
        u.addressSpaceBytes = vm;
        u.fileDescriptors = fds;
        u.threads = threads;
    }
    return u;
}

}  // namespace ky::test
