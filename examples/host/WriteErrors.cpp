/*
 * Failures from any thread gather in one locked list, which is copied out as JSON; a separate
 * atomic flag answers any() without the lock.
 */
#include "WriteErrors.h"

#include <cstdio>
#include <filesystem>

namespace ky::demo {

void WriteErrors::note(const std::string& path, const std::string& reason) {
    std::fprintf(stderr, "ky-host: cannot write %s: %s\n", path.c_str(), reason.c_str());
    std::lock_guard lock(mutex_);
    entries_.push_back({std::filesystem::path(path).filename().string(), reason});
    // Set after the entry is in, so whoever sees any() true also finds that entry in list().
    any_.store(true);
}

nlohmann::json WriteErrors::list() const {
    std::lock_guard lock(mutex_);
    nlohmann::json list = nlohmann::json::array();
    for (const auto& e : entries_) list.push_back({{"file", e.file}, {"error", e.reason}});
    return list;
}

}  // namespace ky::demo
