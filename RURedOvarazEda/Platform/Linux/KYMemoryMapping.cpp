#include "RURedOvarazEda/Platform/Linux/KYMemoryMapping.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace ky {

std::unique_ptr<MemoryMapping> MemoryMapping::map(int fd, std::size_t size, bool writable, Error* error) {
    const int protection = writable ? PROT_READ | PROT_WRITE : PROT_READ;
    // Pages come as they are first touched: a ring whose host gives slots back promptly keeps only the few
    // slots it uses resident.
    void* bytes = mmap(nullptr, size, protection, MAP_SHARED, fd, 0);
    if (bytes == MAP_FAILED) {
        if (error) *error = systemError(errno, "mapping " + std::to_string(size) + " shared bytes");
        return nullptr;
    }
    return std::unique_ptr<MemoryMapping>(new MemoryMapping(static_cast<std::uint8_t*>(bytes), size));
}

MemoryMapping::~MemoryMapping() {
    munmap(bytes_, size_);
}

Error systemError(int code, const std::string& what) {
    return Error::withDescription("NSPOSIXErrorDomain", code, what + ": " + std::strerror(code));
}

}  // namespace ky
