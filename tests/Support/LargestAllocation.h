#pragma once
// Lowers ky::Data's allocation bound for one scope: every Data larger than `bytes` fails from then on, as
// memory that cannot be had does, on whatever thread asks for it.

#include <cstddef>

#include "RURedOvarazEda/Core/KYData.h"

namespace ky::test {

class LargestAllocation {
public:
    explicit LargestAllocation(std::size_t bytes) : was_(Data::largestAllocation()) {
        Data::setLargestAllocation(bytes);
    }
    ~LargestAllocation() { Data::setLargestAllocation(was_); }
    LargestAllocation(const LargestAllocation&) = delete;
    LargestAllocation& operator=(const LargestAllocation&) = delete;

private:
    const std::size_t was_;
};

}  // namespace ky::test
