/*
 * Wraps the current platform's memory reader in one that subtracts a fixed number of bytes and
 * installs the result as the platform in use. Requests to return freed memory pass through
 * unchanged.
 */
#include "MemoryAllowance.h"

#include <memory>

#include "RURedOvarazEda/Platform/KYPlatform.h"
#include "RURedOvarazEda/Platform/KYProcessMemory.h"

namespace ky::demo {

namespace {

class AllowanceMemory final : public ProcessMemory {
public:
    AllowanceMemory(std::shared_ptr<ProcessMemory> inner, std::int64_t allowance)
        : inner_(std::move(inner)), allowance_(allowance) {}
    std::int64_t residentBytes() override {
        const std::int64_t resident = inner_->residentBytes();
        // With an allowance of 100, a reading of 130 becomes 30, and 100 or 90 becomes 0.
        return resident > allowance_ ? resident - allowance_ : 0;
    }
    void returnFreedMemory() override { inner_->returnFreedMemory(); }

private:
    std::shared_ptr<ProcessMemory> inner_;
    std::int64_t allowance_;
};

}  // namespace

void installMemoryAllowance(std::int64_t bytes) {
    if (bytes <= 0) return;
    Platform p = Platform::current();
    p.processMemory = std::make_shared<AllowanceMemory>(p.processMemory, bytes);
    new ScopedPlatform(std::move(p));  // never ended: see the header
}

}  // namespace ky::demo
