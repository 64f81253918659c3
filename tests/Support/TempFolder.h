#pragma once
// A fresh private folder under /tmp for one test (short, so socket paths inside it fit), removed with
// everything in it when the object goes; and removing a folder from under running processes.

#include <string>

namespace ky::test {

class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::string& path() const { return path_; }

private:
    std::string path_;
};

/// Removes `path` and everything in it, as rm -rf would, while processes using it run; again when one
/// made something there meanwhile. False when it is still there after the tests' patience.
bool removeTree(const std::string& path);

}  // namespace ky::test
