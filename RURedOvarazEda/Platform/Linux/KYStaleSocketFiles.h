#pragma once
// Socket files that a listener left when its process ended without removing them (killed, crashed): a
// socket file at which a connect is refused. Such a file is found by its own entry, never through a
// symbolic link, and only a socket is ever removed; a live listener's file stays. Any thread.

#include <cstddef>
#include <string>
#include <string_view>

namespace ky {

/// Removes `path` when it is a socket file nobody listens on; true when it did.
bool removeStaleSocketFile(const std::string& path);

/// Removes every stale socket file in `folder` whose name starts with `prefix` and ends with `suffix`
/// (entries of the folder only, not of its subfolders); how many it removed.
std::size_t sweepStaleSocketFiles(const std::string& folder, std::string_view prefix,
                                  std::string_view suffix);

}  // namespace ky
