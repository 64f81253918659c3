#pragma once
// Stats files: JSON written whole (to a temporary name, then renamed, so a reader never sees half a
// file; the temporary one is removed when that fails) and read back. Any thread.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace ky::demo {

/// Writes `value` indented; false when the file could not be written, `error` (when given) saying why.
bool writeJsonFile(const std::string& path, const nlohmann::json& value, std::string* error = nullptr);
/// The parsed file, or empty when it is missing or not JSON.
std::optional<nlohmann::json> readJsonFile(const std::string& path);

/// The value, or null when there is none.
template <typename T>
nlohmann::json orNull(const std::optional<T>& value) {
    return value ? nlohmann::json(*value) : nlohmann::json();
}

}  // namespace ky::demo
