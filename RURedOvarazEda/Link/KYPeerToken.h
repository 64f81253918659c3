#pragma once
// The per-broadcast token by which the host tells its own broadcaster from any other local process: the
// host publishes it in the shared settings with its address, and every header must carry it. Any thread.

#include <optional>
#include <string>
#include <string_view>

#include "RURedOvarazEda/Core/KYError.h"

namespace ky {

/// 128 bits from the system's secure random source, as 32 lower-case hex digits; nothing (and `error`
/// set) when the source fails.
std::optional<std::string> makePeerToken(Error* error);

/// Whether `presented` equals `expected`, in time that depends on their lengths only. An empty `expected`
/// (no token drawn) matches nothing.
bool peerTokenMatches(std::string_view expected, std::string_view presented);

}  // namespace ky
