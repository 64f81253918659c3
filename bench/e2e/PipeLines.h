#pragma once
// Lines over a pipe between the two processes (commands one way, results the other), each read bounded
// in time; a process that does not answer or goes away ends the run.

#include <string>

namespace ky::e2e {

class LineReader {
public:
    explicit LineReader(int fd) : fd_(fd) {}
    /// The next line, without its newline.
    std::string next(int timeoutMs = 30000);

private:
    int fd_;
    std::string buffer_;
};

void writeLine(int fd, const std::string& line);

}  // namespace ky::e2e
