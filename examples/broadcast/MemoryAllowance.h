#pragma once
// MemoryAllowance: lowers the resident size the memory guard reads by a fixed allowance, for the whole
// process. Instrumented builds (sanitizers) carry a runtime and shadow memory that alone exceed the
// guard's limits, which a release extension does not; the guard is shown the process without them.
// Installed once, before the first library call, and kept to the end of the process: the library's
// threads read the platform in use until then.

#include <cstdint>

namespace ky::demo {

/// Installs the allowance (`bytes` > 0) over the platform in use; a reading that would drop to 0 or
/// below reads 0, as one that cannot be made. Nothing for 0.
void installMemoryAllowance(std::int64_t bytes);

}  // namespace ky::demo
