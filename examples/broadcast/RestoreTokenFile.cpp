/*
 * Keeps a single token as the first line of a small file, where a missing file and an empty token
 * mean the same to a reader.
 */
#include "RestoreTokenFile.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace ky::demo {

namespace fs = std::filesystem;

std::string RestoreTokenFile::defaultPath() {
    const char* state = std::getenv("XDG_STATE_HOME");
    const char* home = std::getenv("HOME");
    // A variable that is set but empty counts as unset. With only HOME=/home/u the folder is
    // /home/u/.local/state.
    const fs::path folder = state && *state ? fs::path(state)
                            : home && *home ? fs::path(home) / ".local/state"
                                            : "";
    return folder.empty() ? std::string() : (folder / "ky-broadcast" / "portal-restore-token").string();
}

std::string RestoreTokenFile::read() const {
    std::ifstream in(path_);
    std::string token;
    // When the file cannot be opened this reads nothing and the token stays empty, so a first run
    // needs no special case.
    std::getline(in, token);
    return token;
}

bool RestoreTokenFile::keep(const std::string& token, std::string& error) const {
    std::error_code ec;
    if (token.empty()) {
        fs::remove(path_, ec);
        return true;
    }
    const fs::path folder = fs::path(path_).parent_path();
    fs::create_directories(folder, ec);
    fs::permissions(folder, fs::perms::owner_all, ec);
    // Written aside and renamed, so a reader finds the old token or the new one, whole.
    const std::string aside = path_ + ".tmp";
    {
        std::ofstream out(aside, std::ios::trunc);
        // Narrowed while the file is still empty, before the token goes in.
        fs::permissions(aside, fs::perms::owner_read | fs::perms::owner_write, ec);
        out << token << '\n';
        // Flushed here so that a failed write is noticed before the rename and the old token stays
        // in place.
        if (!out.flush()) {
            error = "cannot write " + aside;
            return false;
        }
    }
    fs::rename(aside, path_, ec);
    if (ec) error = "cannot write " + path_ + ": " + ec.message();
    return !ec;
}

}  // namespace ky::demo
