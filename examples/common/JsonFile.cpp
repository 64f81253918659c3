/*
 * Stores a JSON value by way of a sibling temporary file, and parses one back without throwing on
 * malformed text.
 */
#include "common/JsonFile.h"

#include <cstdio>
#include <fstream>

namespace ky::demo {

bool writeJsonFile(const std::string& path, const nlohmann::json& value) {
    const std::string temporary = path + ".tmp";
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << value.dump(2) << '\n';
        out.flush();
        if (!out) return false;
    }
    // The block above has closed the stream by now, and a name in the same folder lets rename
    // replace the target in one step.
    return std::rename(temporary.c_str(), path.c_str()) == 0;
}

std::optional<nlohmann::json> readJsonFile(const std::string& path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    nlohmann::json value = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

}  // namespace ky::demo
