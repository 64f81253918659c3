/*
 * Maps whole pages with an inaccessible one behind them and sets the bytes flush against it.
 */
#include "Support/GuardedBytes.h"

#include <sys/mman.h>
#include <unistd.h>

#include <new>

namespace ky::test {

GuardedBytes::GuardedBytes(std::size_t size) {
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    // Rounds up: with 4096-byte pages, 5000 bytes take 8192 and the data starts 3192 bytes in.
    const std::size_t usable = (size + page - 1) / page * page;
    mappedSize_ = usable + page;
    void* p = mmap(nullptr, mappedSize_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    base_ = static_cast<std::uint8_t*>(p);
    mprotect(base_ + usable, page, PROT_NONE);
    bytes_ = base_ + usable - size;
}

GuardedBytes::~GuardedBytes() {
    munmap(base_, mappedSize_);
}

}  // namespace ky::test
