/*
 * Holds the log and translation fakes that logic tests put in place of the real services. The log
 * guards its lines with one mutex in each method, so code under test may write from one thread
 * while the test reads from another.
 */
#include "Support/FakePlatform.h"

#include <algorithm>

namespace ky::test {

void RecordingLog::write(std::string_view line) {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
}

std::vector<std::string> RecordingLog::lines() const {
    std::lock_guard lock(mutex_);
    // A copy is made while the lock is held, so later writes do not touch what the caller got.
    return lines_;
}

std::size_t RecordingLog::count(std::string_view line) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count(lines_.begin(), lines_.end(), line));
}

bool RecordingLog::contains(std::string_view fragment) const {
    std::lock_guard lock(mutex_);
    return std::any_of(lines_.begin(), lines_.end(),
                       [&](const std::string& l) { return l.find(fragment) != std::string::npos; });
}

void RecordingLog::clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
}

std::string TableLocalization::localizedString(const std::string& key, const std::string& value,
                                               const std::string& tableName) {
    (void)tableName;
    // The table name plays no part: one map serves all tables. A key found wins even over a given
    // default; an unknown key "k" gives the default "d", or "k" when the default is empty.
    auto it = table.find(key);
    if (it != table.end()) return it->second;
    return value.empty() ? key : value;
}

}  // namespace ky::test
