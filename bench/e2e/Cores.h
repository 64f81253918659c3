#pragma once
// Pinning each process to a core of its own.

#include <utility>

namespace ky::e2e {

/// The first two cores this process may run on; the same core twice when there is only one; -1 when
/// none can be read.
std::pair<int, int> twoCores();
/// Pins this process to `core` (threads made later inherit it); nothing for -1.
void pinTo(int core);

}  // namespace ky::e2e
