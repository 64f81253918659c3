#pragma once
// A random part for names that other processes must not guess or collide with (a store's id, an
// endpoint's file). Any thread.

#include <string>

namespace ky {

/// 16 hex digits from the system's random source.
std::string randomNamePart();

}  // namespace ky
