#pragma once
// What the whole process has used: CPU time, page faults (fresh pages taken for a frame show up here)
// and context switches (each hand-over between threads that sleep shows up here).

#include <cstdint>

namespace ky::e2e {

struct Usage {
    std::int64_t cpuNs = 0;
    std::int64_t faults = 0;
    std::int64_t switches = 0;

    static Usage now();
    Usage operator-(const Usage& o) const {
        return {cpuNs - o.cpuNs, faults - o.faults, switches - o.switches};
    }
};

}  // namespace ky::e2e
