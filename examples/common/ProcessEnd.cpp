#include "common/ProcessEnd.h"

#include <unistd.h>

#include <cstdio>

namespace ky::demo {

void endWithLibraryRunning(int code) {
    std::fflush(nullptr);
    // _exit rather than _Exit: ThreadSanitizer's runtime hooks this one, so that a report still sets
    // the exit code.
    ::_exit(code);
}

}  // namespace ky::demo
