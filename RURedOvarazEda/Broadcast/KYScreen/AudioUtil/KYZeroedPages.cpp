#include "RURedOvarazEda/Broadcast/KYScreen/AudioUtil/KYZeroedPages.h"

#include <sys/mman.h>

#include <new>

namespace ky {

// mmap rather than calloc: calloc may serve a large block from the heap and clear it, making it resident.
ZeroedPages::ZeroedPages(std::size_t bytes) : size_(bytes) {
    if (bytes == 0) return;
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    bytes_ = p;
}

ZeroedPages::~ZeroedPages() {
    if (bytes_) munmap(bytes_, size_);
}

}  // namespace ky
