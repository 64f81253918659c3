#pragma once
// A fresh private folder under /tmp for one test (short, so socket paths inside it fit), removed with
// everything in it when the object goes.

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

}  // namespace ky::test
