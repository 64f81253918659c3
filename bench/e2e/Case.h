#pragma once
// One case the benchmark measures: a source size and stride, and the target it is scaled to.

#include <cstddef>

namespace ky::e2e {

struct Case {
    int W, H;
    std::size_t stride;  // bytes per row of both planes
    int w, h;            // the target, which is also the output size here
};

}  // namespace ky::e2e
