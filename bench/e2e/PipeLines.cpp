/*
 * Splits a pipe's bytes into lines and writes lines to it; a line must hold no newline itself, or
 * it would be read as two.
 */
#include "e2e/PipeLines.h"

#include <poll.h>
#include <unistd.h>

#include "e2e/Fail.h"

namespace ky::e2e {

std::string LineReader::next(int timeoutMs) {
    for (;;) {
        // The buffer is searched before the poll, since one read can bring several lines: after
        // "ok\n12 3\n" the second is already here and the pipe may stay silent. The timeout bounds
        // each wait, not the whole line.
        const auto end = buffer_.find('\n');
        if (end != std::string::npos) {
            std::string line = buffer_.substr(0, end);
            buffer_.erase(0, end + 1);
            return line;
        }
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) <= 0) fail("no reply from the other process");
        char chunk[4096];
        const ssize_t n = read(fd_, chunk, sizeof chunk);
        if (n <= 0) fail("the other process went away");
        buffer_.append(chunk, static_cast<std::size_t>(n));
    }
}

void writeLine(int fd, const std::string& line) {
    const std::string text = line + "\n";
    if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) fail("pipe write failed");
}

}  // namespace ky::e2e
