#pragma once
// How the benchmark gives up: a line on stderr, then the process ends at once (either process; the
// other one then finds its pipe closed and gives up too).

#include <string>

namespace ky::e2e {

[[noreturn]] void fail(const std::string& what);

}  // namespace ky::e2e
