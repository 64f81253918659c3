#pragma once
// Unix socket files made by hand, as other processes leave them: one bound and closed without being
// removed (what a killed listener leaves), and a live listener of a kind of its own. Any thread.

#include <string>

namespace ky::test {

/// Binds a socket of `type` at `path` and closes it, leaving its file; false when it could not.
bool leaveStaleSocketFile(const std::string& path, int type);

/// A socket of `type` listening at `path`, its descriptor (the caller closes it), or -1.
int listenAt(const std::string& path, int type);

}  // namespace ky::test
