/*
 * Creates and deletes test folders; only removeTree retries a failed deletion and reports the
 * outcome.
 */
#include "Support/TempFolder.h"

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>

#include "Support/Eventually.h"

namespace ky::test {

TempFolder::TempFolder() {
    // A writable array, because mkdtemp overwrites the X's with the name it made.
    char pattern[] = "/tmp/ky-XXXXXX";
    if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempFolder::~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

bool removeTree(const std::string& path) {
    return eventually([&] {
        std::error_code failed;
        std::filesystem::remove_all(path, failed);
        return !failed;
    });
}

}  // namespace ky::test
