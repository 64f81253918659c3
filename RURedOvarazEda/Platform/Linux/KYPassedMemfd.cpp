/*
 * Turns a received descriptor into a read-only region after checking, in turn, that it is sealable
 * memory, that it carries the required seals and that it has the expected size. The descriptor is
 * used up by the first call of mapReadOnly, whatever the result, and a region that was mapped
 * lives on without it.
 */
#include "RURedOvarazEda/Platform/Linux/KYPassedMemfd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "RURedOvarazEda/Core/KYErrorDomains.h"
#include "RURedOvarazEda/Platform/Linux/KYMemoryMapping.h"

namespace ky {

namespace {

// F_SEAL_FUTURE_WRITE is not demanded, because MemfdSharedMemory goes without it where the kernel
// does not know it.
constexpr int kRequiredSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;

class ReadOnlyRegion final : public SharedRegion {
public:
    explicit ReadOnlyRegion(std::unique_ptr<MemoryMapping> mapping) : mapping_(std::move(mapping)) {}
    const std::uint8_t* bytes() const override { return mapping_->bytes(); }
    std::size_t size() const override { return mapping_->size(); }

private:
    const std::unique_ptr<MemoryMapping> mapping_;
};

Error refusal(SharedMemoryErrorCode code, std::string description) {
    return Error::withDescription(kSharedMemoryErrorDomain, code, std::move(description));
}

}  // namespace

PassedMemfd::~PassedMemfd() {
    if (fd_ >= 0) ::close(fd_);
}

std::shared_ptr<const SharedRegion> PassedMemfd::mapReadOnly(std::size_t expectedSize, Error* error) {
    Error refused;
    std::shared_ptr<const SharedRegion> region;
    struct stat status {};
    const int seals = fd_ < 0 ? -1 : fcntl(fd_, F_GET_SEALS);
    // A second call ends here, as fd_ is then -1. The size is read after the seals, so once the
    // shrink and grow seals were seen it can no longer change before the mapping is made.
    if (seals < 0 || fstat(fd_, &status) != 0 || !S_ISREG(status.st_mode)) {
        refused = refusal(SharedMemoryErrorCode::NotSharedMemory, "the region passed is no sealable memory");
    } else if ((seals & kRequiredSeals) != kRequiredSeals) {
        refused = refusal(SharedMemoryErrorCode::NotSealed,
                          "the region passed is not sealed against shrinking, growing and further seals");
    } else if (expectedSize == 0 || static_cast<std::uint64_t>(status.st_size) != expectedSize) {
        refused = refusal(SharedMemoryErrorCode::WrongSize,
                          "the region passed has " + std::to_string(status.st_size) + " bytes, not " +
                              std::to_string(expectedSize));
    } else if (auto mapping = MemoryMapping::map(fd_, expectedSize, false, &refused)) {
        region = std::make_shared<ReadOnlyRegion>(std::move(mapping));
    }
    // The mapping does not need the descriptor any more; the -1 keeps the destructor from closing
    // the number again.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!region && error) *error = refused;
    return region;
}

}  // namespace ky
