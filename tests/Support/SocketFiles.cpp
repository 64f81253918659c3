/*
 * Both helpers share one bind step; closing a bound Unix socket does not unlink its path, which is
 * how the stale file comes about.
 */
#include "Support/SocketFiles.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace ky::test {

namespace {

int boundAt(const std::string& path, int type) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The terminating NUL must fit as well, so a path as long as sun_path (108 bytes on Linux) is
    // refused and 107 is the longest accepted.
    if (path.size() >= sizeof address.sun_path) return -1;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (fd >= 0 && bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
    if (fd >= 0) close(fd);
    return -1;
}

}  // namespace

bool leaveStaleSocketFile(const std::string& path, int type) {
    const int fd = boundAt(path, type);
    return fd >= 0 && close(fd) == 0;
}

int listenAt(const std::string& path, int type) {
    const int fd = boundAt(path, type);
    if (fd >= 0 && listen(fd, 4) == 0) return fd;
    if (fd >= 0) close(fd);
    return -1;
}

}  // namespace ky::test
