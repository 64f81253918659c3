#pragma once
// The app groups of one benchmark run: the run's own for the TCP paths, and a second beside it whose
// host offers shared memory, so that the two broadcasters are two broadcasts and neither takes over.

#include <string>

namespace ky::e2e {

inline std::string sharedMemoryGroup(const std::string& appGroup) {
    return appGroup + ".shm";
}

}  // namespace ky::e2e
