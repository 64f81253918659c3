#pragma once
// ky::ZeroedPages: a block that reads as zero and becomes resident only where it is written, for large
// buffers that are mostly never touched. Anonymous pages mapped once; not copyable; any thread.

#include <cstddef>

#include "RURedOvarazEda/KYExport.h"

namespace ky {

class KY_EXPORT ZeroedPages {
public:
    /// Maps `bytes` bytes (page-aligned, zero); throws std::bad_alloc when the system refuses.
    explicit ZeroedPages(std::size_t bytes);
    ~ZeroedPages();
    ZeroedPages(const ZeroedPages&) = delete;
    ZeroedPages& operator=(const ZeroedPages&) = delete;

    void* bytes() const { return bytes_; }
    std::size_t size() const { return size_; }

private:
    void* bytes_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace ky
