/*
 * Chooses the per-user base path and creates the private folders beneath it. defaultPath only
 * computes a string; makePrivateFolder does the creating and checking, one level at a time.
 * appGroupFolder first passes the name through appGroupFolderName, then makes each level from the
 * base down. No state is kept, and failures come back as false or nullopt.
 */
#include "RURedOvarazEda/Platform/Linux/KYUserRuntimeFolder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "RURedOvarazEda/Platform/KYLog.h"

namespace ky {

namespace {

constexpr std::size_t kMaxAppGroupBytes = 128;

bool isAsciiAlnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// A folder this user owns, that no other user may enter.
bool isOwnPrivateFolder(const char* path) {
    // Any group or other permission bit disqualifies the folder: 0750 & 077 leaves 050, so it is
    // refused, while 0700 leaves 0.
    struct stat st {};
    return lstat(path, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

}  // namespace

std::string UserRuntimeFolder::defaultPath() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && runtime[0] == '/' && isOwnPrivateFolder(runtime))
        return std::string(runtime) + "/RURedOvarazEda";
    return "/tmp/RURedOvarazEda-" + std::to_string(geteuid());
}

bool UserRuntimeFolder::makePrivateFolder(const std::string& path) {
    // EEXIST is let through because a folder from an earlier run is normal; the checks below
    // decide whether it is acceptable.
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        KYLog("Private folder %@ could not be made: %s", path, std::strerror(errno));
        return false;
    }
    struct stat st {};
    // lstat, not stat: a symbolic link planted under our name must not lead elsewhere.
    if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
        KYLog("Private folder %@ is not a folder of this user's", path);
        return false;
    }
    // Reached only once ownership is confirmed. The mask drops the file type bits, so an existing
    // 0755 folder is tightened to 0700.
    if ((st.st_mode & 0777) != 0700 && chmod(path.c_str(), 0700) != 0) {
        KYLog("Private folder %@ could not be made private: %s", path, std::strerror(errno));
        return false;
    }
    return true;
}

std::optional<std::string> UserRuntimeFolder::appGroupFolder(const std::string& base,
                                                             std::string_view appGroup) {
    std::optional<std::string> name = appGroupFolderName(appGroup);
    if (!name) {
        KYLog("App group name refused for the file system (%lu bytes)",
              static_cast<unsigned long>(appGroup.size()));
        return std::nullopt;
    }
    std::string groups = base + "/groups";
    std::string folder = groups + "/" + *name;
    // Parents come first, since mkdir creates a single level; the first failure stops the rest.
    if (!makePrivateFolder(base) || !makePrivateFolder(groups) || !makePrivateFolder(folder))
        return std::nullopt;
    return folder;
}

std::optional<std::string> UserRuntimeFolder::appGroupFolderName(std::string_view appGroup) {
    // The empty test must precede front(), which is undefined on an empty view.
    if (appGroup.empty() || appGroup.size() > kMaxAppGroupBytes || !isAsciiAlnum(appGroup.front()))
        return std::nullopt;
    for (char c : appGroup)
        if (!isAsciiAlnum(c) && c != '.' && c != '_' && c != '-') return std::nullopt;
    return std::string(appGroup);
}

}  // namespace ky
