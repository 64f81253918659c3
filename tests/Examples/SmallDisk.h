#pragma once
// A tmpfs of a given size mounted on a folder of its own, for a test that fills a disk on purpose;
// unmounted and removed when it goes, whatever the test did. Mounting needs root: a test checks
// canMount() first and skips without it.

#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

namespace ky::demo::test {

class SmallDisk {
public:
    static bool canMount() { return ::geteuid() == 0; }

    explicit SmallDisk(std::size_t bytes) {
        static std::atomic<int> counter{0};
        path_ = std::filesystem::temp_directory_path() /
                ("ky-small-disk-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        std::filesystem::create_directories(path_);
        const std::string options = "size=" + std::to_string(bytes);
        mounted_ = ::mount("tmpfs", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
        if (!mounted_) error_ = std::strerror(errno);
    }
    ~SmallDisk() {
        // Lazily, so that a file a killed child still held open cannot keep it mounted.
        if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
        std::error_code ec;
        std::filesystem::remove(path_, ec);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool mounted() const { return mounted_; }
    /// Why it could not be mounted.
    const std::string& error() const { return error_; }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    bool mounted_ = false;
    std::string error_;
};

}  // namespace ky::demo::test
