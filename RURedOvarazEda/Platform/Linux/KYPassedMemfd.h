#pragma once
// ky::PassedMemfd: a descriptor another process passed, as a region to map. It is mapped only when the
// kernel says it is memory sealed against shrinking, growing and further seals, of exactly the size
// expected: a region that could shrink would fault this process on its next read. Any thread.

#include "RURedOvarazEda/Platform/KYSharedMemory.h"

namespace ky {

class PassedMemfd final : public PassedRegion {
public:
    /// Takes over `fd`, which it closes when it goes.
    explicit PassedMemfd(int fd) : fd_(fd) {}
    ~PassedMemfd() override;
    PassedMemfd(const PassedMemfd&) = delete;
    PassedMemfd& operator=(const PassedMemfd&) = delete;

    std::shared_ptr<const SharedRegion> mapReadOnly(std::size_t expectedSize, Error* error) override;

private:
    int fd_;
};

}  // namespace ky
