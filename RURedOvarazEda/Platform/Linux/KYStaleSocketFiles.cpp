#include "RURedOvarazEda/Platform/Linux/KYStaleSocketFiles.h"

#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace ky {

namespace {

bool isSocketEntry(const std::string& path, struct stat& status) {
    return lstat(path.c_str(), &status) == 0 && S_ISSOCK(status.st_mode);
}

// Only a refused connect says nobody listens: a live listener answers, or is too busy (EAGAIN), and a
// socket of another kind refuses the kind of this one (EPROTOTYPE); both stay.
bool nobodyListensAt(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int probe = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (probe < 0) return false;
    const bool refused = ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
                         errno == ECONNREFUSED;
    ::close(probe);
    return refused;
}

}  // namespace

bool removeStaleSocketFile(const std::string& path) {
    struct stat before {};
    struct stat after {};
    if (!isSocketEntry(path, before) || !nobodyListensAt(path)) return false;
    // The same file as probed, not one a new listener put there meanwhile.
    if (!isSocketEntry(path, after) || after.st_dev != before.st_dev || after.st_ino != before.st_ino)
        return false;
    return unlink(path.c_str()) == 0;
}

std::size_t sweepStaleSocketFiles(const std::string& folder, std::string_view prefix,
                                  std::string_view suffix) {
    const std::unique_ptr<DIR, int (*)(DIR*)> listing(opendir(folder.c_str()), closedir);
    if (!listing) return 0;
    std::size_t removed = 0;
    while (const dirent* entry = readdir(listing.get())) {
        const std::string_view name = entry->d_name;
        if (name.size() < prefix.size() + suffix.size() || name.substr(0, prefix.size()) != prefix ||
            name.substr(name.size() - suffix.size()) != suffix)
            continue;
        if (removeStaleSocketFile(folder + "/" + std::string(name))) ++removed;
    }
    return removed;
}

}  // namespace ky
