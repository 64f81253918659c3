#include "common/WriteAll.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace ky::demo {

int writeAll(int fd, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) return errno;
        // A regular file that takes nothing and says no error would never end the loop.
        if (written == 0) return EIO;
        bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
    return 0;
}

std::string systemError(int number) {
    return std::system_category().message(number);
}

}  // namespace ky::demo
