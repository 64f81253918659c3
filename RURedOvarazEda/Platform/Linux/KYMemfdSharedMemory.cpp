/*
 * Makes a shared region in a fixed order: create the memfd, size it, map it writable, seal it.
 * Sizing has to come before the grow seal, and the writable mapping before the seal on future
 * writes. The finished region owns both the descriptor and the mapping, and memfdDescriptor lends
 * the descriptor out for passing to another process.
 */
#include "RURedOvarazEda/Platform/Linux/KYMemfdSharedMemory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

#include "RURedOvarazEda/Core/KYErrorDomains.h"
#include "RURedOvarazEda/Platform/Linux/KYMemoryMapping.h"

namespace ky {

namespace {

// F_SEAL_SEAL bars later seals, so a further seal has to be added in the same call as these.
// PassedMemfd demands the same three of a region it receives.
constexpr unsigned kFixedSizeSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;

class MemfdRegion final : public WritableSharedRegion {
public:
    MemfdRegion(int fd, std::unique_ptr<MemoryMapping> mapping) : fd_(fd), mapping_(std::move(mapping)) {}
    // The descriptor is closed first and mapping_ goes after it; a mapping stays valid without its
    // descriptor.
    ~MemfdRegion() override { ::close(fd_); }
    MemfdRegion(const MemfdRegion&) = delete;
    MemfdRegion& operator=(const MemfdRegion&) = delete;

    const std::uint8_t* bytes() const override { return mapping_->bytes(); }
    std::size_t size() const override { return mapping_->size(); }
    std::uint8_t* writableBytes() override { return mapping_->bytes(); }
    int fd() const { return fd_; }

private:
    const int fd_;
    const std::unique_ptr<MemoryMapping> mapping_;
};

}  // namespace

std::shared_ptr<WritableSharedRegion> MemfdSharedMemory::makeRegion(std::size_t size, Error* error) {
    if (size == 0) {
        if (error)
            *error = Error::withDescription(kSharedMemoryErrorDomain, SharedMemoryErrorCode::WrongSize,
                                            "a shared region of 0 bytes");
        return nullptr;
    }
    // Without MFD_ALLOW_SEALING the kernel would refuse the seals added below.
    const int fd = memfd_create("ky-frames", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) {
        if (error) *error = systemError(errno, "making a memfd");
        return nullptr;
    }
    std::unique_ptr<MemoryMapping> mapping;
    if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
        if (error) *error = systemError(errno, "sizing a memfd");
    } else {
        mapping = MemoryMapping::map(fd, size, true, error);
    }
    // Our own mapping is made, so from here no writable mapping may be made again: the host's can only read.
    if (mapping && fcntl(fd, F_ADD_SEALS, kFixedSizeSeals | F_SEAL_FUTURE_WRITE) != 0 &&
        (errno != EINVAL || fcntl(fd, F_ADD_SEALS, kFixedSizeSeals) != 0)) {
        // Reached when sealing failed for a reason other than EINVAL, or when the second try,
        // without F_SEAL_FUTURE_WRITE, failed too. errno is that of the last call made.
        if (error) *error = systemError(errno, "sealing a memfd");
        mapping.reset();
    }
    // The common exit of the failed steps: the one that failed has already set the error.
    if (!mapping) {
        ::close(fd);
        return nullptr;
    }
    return std::make_shared<MemfdRegion>(fd, std::move(mapping));
}

int memfdDescriptor(const WritableSharedRegion& region) {
    // The descriptor stays the region's: a caller must not close it, and must keep the region
    // alive while using it.
    const auto* memfd = dynamic_cast<const MemfdRegion*>(&region);
    return memfd ? memfd->fd() : -1;
}

}  // namespace ky
