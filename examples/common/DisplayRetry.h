#pragma once
// Connecting to a display a few times: an X server now and then drops a connection as it is made (more
// often while it is busy, or while other servers start beside it), and a try a moment later gets past.

#include <functional>

namespace ky::demo {

/// Calls `connect` until it returns true, three times at most and 100 ms apart; what its last call
/// returned.
bool connectWithRetries(const std::function<bool()>& connect);

}  // namespace ky::demo
