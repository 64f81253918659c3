#include "RURedOvarazEda/Platform/Linux/KYMemoryMapping.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace ky {

std::unique_ptr<MemoryMapping> MemoryMapping::map(int fd, std::size_t size, bool writable, Error* error) {
    const int protection = writable ? PROT_READ | PROT_WRITE : PROT_READ;
    // A writer's pages are all made at once: its resident size then holds still as slots fill, so a
    // memory guard measuring growth is not misled; a reader's come as it reads.
    void* bytes = mmap(nullptr, size, protection, writable ? MAP_SHARED | MAP_POPULATE : MAP_SHARED, fd, 0);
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
