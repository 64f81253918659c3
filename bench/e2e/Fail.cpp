/*
 * Ends the process without exit handlers or static destructors; only stderr is flushed.
 */
#include "e2e/Fail.h"

#include <cstdio>
#include <cstdlib>

namespace ky::e2e {

void fail(const std::string& what) {
    std::fprintf(stderr, "EndToEndBenchmark: %s\n", what.c_str());
    std::fflush(stderr);
    std::_Exit(1);
}

}  // namespace ky::e2e
