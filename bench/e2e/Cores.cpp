/*
 * Picks cores from the affinity mask and narrows that mask; twoCores must run before pinTo, which
 * leaves only one core to find.
 */
#include "e2e/Cores.h"

#include <sched.h>

#include <vector>

namespace ky::e2e {

std::pair<int, int> twoCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cores;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        for (int c = 0; c < CPU_SETSIZE && cores.size() < 2; ++c)
            if (CPU_ISSET(c, &set)) cores.push_back(c);
    if (cores.empty()) return {-1, -1};
    // With one core, front and back are the same element.
    return {cores.front(), cores.back()};
}

void pinTo(int core) {
    if (core < 0) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(core, &set);
    sched_setaffinity(0, sizeof set, &set);
}

}  // namespace ky::e2e
