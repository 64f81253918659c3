#pragma once
// Bytes that end right at an inaccessible page, so that reading one byte past them faults.

#include <cstddef>
#include <cstdint>

namespace ky::test {

class GuardedBytes {
public:
    explicit GuardedBytes(std::size_t size);
    ~GuardedBytes();
    GuardedBytes(const GuardedBytes&) = delete;
    GuardedBytes& operator=(const GuardedBytes&) = delete;
    std::uint8_t* data() const { return bytes_; }

private:
    std::uint8_t* base_ = nullptr;
    std::uint8_t* bytes_ = nullptr;
    std::size_t mappedSize_ = 0;
};

}  // namespace ky::test
