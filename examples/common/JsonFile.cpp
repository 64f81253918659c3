/*
 * Saves JSON by filling a sibling file and renaming it over the target, and loads it back with a
 * missing or malformed file turned into an empty result. The writer carries one error number
 * through its steps, so the first failure is the one reported.
 */
#include "common/JsonFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>

#include "common/WriteAll.h"

namespace ky::demo {

bool writeJsonFile(const std::string& path, const nlohmann::json& value, std::string* error) {
    const std::string temporary = path + ".tmp";
    const std::string text = value.dump(2) + '\n';
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    int failure =
        fd < 0 ? errno : writeAll(fd, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    if (fd >= 0 && ::close(fd) != 0 && failure == 0) failure = errno;
    // Only after a close without error, since close can still report a failed write; until then
    // the old file stays.
    if (failure == 0 && std::rename(temporary.c_str(), path.c_str()) != 0) failure = errno;
    if (failure == 0) return true;
    std::remove(temporary.c_str());
    if (error) *error = systemError(failure);
    return false;
}

std::optional<nlohmann::json> readJsonFile(const std::string& path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    nlohmann::json value = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

}  // namespace ky::demo
