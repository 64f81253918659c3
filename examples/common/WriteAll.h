#pragma once
// Writing a file's bytes to the end, with the system's reason when it stops short (a full disk, say).
// Any thread.

#include <cstdint>
#include <span>
#include <string>

namespace ky::demo {

/// Writes all of `bytes` to `fd`; the error number of the write that failed, or 0.
int writeAll(int fd, std::span<const std::uint8_t> bytes);
/// The system's words for an error number ("No space left on device").
std::string systemError(int number);

}  // namespace ky::demo
