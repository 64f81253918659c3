/*
 * Chooses and makes this user's private folders. defaultPath only picks a path, while
 * makeBaseFolder and appGroupFolder create folders from the top down: makeMissingParents for what
 * lies above the base, makePrivateFolder for the base and what is below it. Existing parents need
 * only be folders; the private ones must also belong to this user and get mode 0700. No state is
 * kept between calls.
 */
#include "RURedOvarazEda/Platform/Linux/KYUserRuntimeFolder.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "RURedOvarazEda/Platform/KYLog.h"

namespace ky {

namespace {

constexpr std::size_t kMaxAppGroupBytes = 128;
constexpr const char* kBaseName = "/RURedOvarazEda";
// A password entry's text is a few hundred bytes; one far larger than this is not believed.
constexpr std::size_t kMaxPasswordEntryBytes = 1 << 20;

// Spelled out because std::isalnum depends on the locale and is undefined for negative char
// values.
bool isAsciiAlnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool isAbsolute(const char* path) {
    return path && path[0] == '/';
}

// A folder this user owns, that no other user may enter.
bool isOwnPrivateFolder(const char* path) {
    struct stat st {};
    // The mask keeps the group's and others' bits: 0700 leaves 0 and passes, 0750 leaves 050 and
    // fails.
    return lstat(path, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

// stat follows symbolic links, so a parent reached through a link is accepted, unlike the private
// folders.
bool isFolder(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// This user's home in the password database; empty when it names none.
std::string passwordDatabaseHome() {
    std::vector<char> buffer(16384);
    for (;;) {
        passwd entry{};
        passwd* found = nullptr;
        int error = getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found);
        // The buffer doubles from 16384 bytes and reaches the limit after six rounds; if that is
        // still too small, `found` is null and the result is empty.
        if (error == ERANGE && buffer.size() < kMaxPasswordEntryBytes) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        return found && isAbsolute(found->pw_dir) ? found->pw_dir : "";
    }
}

std::string cacheFolder() {
    if (const char* cache = std::getenv("XDG_CACHE_HOME"); isAbsolute(cache)) return cache;
    const char* home = std::getenv("HOME");
    return (isAbsolute(home) ? std::string(home) : passwordDatabaseHome()) + "/.cache";
}

// Makes the missing folders above `path`, 0700 as a cache folder should be; the one that could not be
// made, if any.
std::optional<std::string> makeMissingParents(const std::string& path) {
    // Starts behind the root's slash and stops before the last name: for /home/u/.cache/x it makes
    // /home, /home/u and /home/u/.cache, but not x.
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        std::string parent = path.substr(0, slash);
        if (mkdir(parent.c_str(), 0700) == 0) {
            chmod(parent.c_str(), 0700);  // the umask may have taken the user's own access
            continue;
        }
        // Saved before isFolder, whose stat may change it. The folder itself decides, not the
        // code, since mkdir may report something other than EEXIST for one that exists, such as
        // EROFS.
        int error = errno;
        if (!isFolder(parent)) {
            KYLog("Folder %@ could not be made: %s", parent, std::strerror(error));
            return parent;
        }
    }
    return std::nullopt;
}

}  // namespace

std::string UserRuntimeFolder::defaultPath() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (isAbsolute(runtime) && isOwnPrivateFolder(runtime)) return runtime + std::string(kBaseName);
    return cacheFolder() + kBaseName;
}

bool UserRuntimeFolder::makePrivateFolder(const std::string& path) {
    // EEXIST is no failure yet: the checks below decide whether what is there will do, also when
    // another process made it just now.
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
    // Narrows an existing folder, say from 0755, and repairs a new one that the umask cut down:
    // 0277 would leave 0500.
    if ((st.st_mode & 0777) != 0700 && chmod(path.c_str(), 0700) != 0) {
        KYLog("Private folder %@ could not be made private: %s", path, std::strerror(errno));
        return false;
    }
    return true;
}

bool UserRuntimeFolder::makeBaseFolder(const std::string& base) {
    return !makeMissingParents(base) && makePrivateFolder(base);
}

std::optional<std::string> UserRuntimeFolder::appGroupFolder(const std::string& base,
                                                             std::string_view appGroup,
                                                             std::string* refusedFolder) {
    std::optional<std::string> name = appGroupFolderName(appGroup);
    if (!name) {
        // Logs only the length, as a refused name may hold control bytes or be very long.
        KYLog("App group name refused for the file system (%lu bytes)",
              static_cast<unsigned long>(appGroup.size()));
        return std::nullopt;
    }
    const std::string groups = base + "/groups";
    const std::string folder = groups + "/" + *name;
    std::optional<std::string> refused = makeMissingParents(base);
    // Goes from the top down, since makePrivateFolder needs the parent to exist. The first refusal
    // stops the rest and is the one reported, which may be a folder above the base.
    for (const std::string* path : {&base, &groups, &folder})
        if (!refused && !makePrivateFolder(*path)) refused = *path;
    if (!refused) return folder;
    if (refusedFolder) *refusedFolder = *refused;
    return std::nullopt;
}

// "group.a-b" passes; ".x" and "../x" fail on their first character, "a/b" in the loop.
std::optional<std::string> UserRuntimeFolder::appGroupFolderName(std::string_view appGroup) {
    if (appGroup.empty() || appGroup.size() > kMaxAppGroupBytes || !isAsciiAlnum(appGroup.front()))
        return std::nullopt;
    for (char c : appGroup)
        if (!isAsciiAlnum(c) && c != '.' && c != '_' && c != '-') return std::nullopt;
    return std::string(appGroup);
}

}  // namespace ky
