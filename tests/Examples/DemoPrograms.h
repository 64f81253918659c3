#pragma once
// What the demo programs' cross-process tests share: a private runtime folder for the process (so the
// notifications of parallel tests never meet), the programs' paths, finding programs on PATH, and
// running one to its end within a bound.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "common/Pacer.h"
#include "tools/ChildProcess.h"

namespace ky::demo::test {

namespace fs = std::filesystem;

inline double nowSeconds() {
    return static_cast<double>(Pacer::nowNanoseconds()) / 1e9;
}

/// The options every test run of ky-broadcast takes: a sanitizer's runtime alone is above the memory
/// guard's limits, so there the guard is shown a reading without it.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline const std::vector<std::string> kBuildOptions = {"--memory-allowance", "4096"};
#else
inline const std::vector<std::string> kBuildOptions = {};
#endif

inline std::string demoProgram(const std::string& name) {
    return std::string(KY_DEMO_BIN_DIR) + "/" + name;
}

/// The full path of `name` on PATH; empty when it is not there.
inline std::string findProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    for (std::size_t start = 0; start <= dirs.size();) {
        const std::size_t end = std::min(dirs.find(':', start), dirs.size());
        const fs::path candidate = fs::path(dirs.substr(start, end - start)) / name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
        start = end + 1;
    }
    return {};
}

/// Notifications are per runtime folder: this process and the programs it starts get one of their own,
/// made before the library's platform is first used, and removed at the end.
class PrivateRuntime : public ::testing::Environment {
public:
    void SetUp() override {
        char path[] = "/tmp/ky-xtest-XXXXXX";  // short: notification endpoints are Unix socket paths
        ASSERT_NE(::mkdtemp(path), nullptr);
        path_ = path;
        ::setenv("XDG_RUNTIME_DIR", path, 1);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }

private:
    std::string path_;
};

/// A test's own folder under the system's temporary one, kept when the test failed.
class TestFolder {
public:
    TestFolder() {
        static std::atomic<int> counter{0};
        path_ = fs::temp_directory_path() /
                ("ky-examples-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        fs::create_directories(path_);
    }
    ~TestFolder() {
        std::error_code ec;
        if (!::testing::Test::HasFailure()) fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

struct Finished {
    int exitCode = -1;
    std::vector<std::string> stdoutLines;
};

/// Runs `argv` to its end, `timeoutSeconds` at the most (then it is killed); stderr goes to `stderrPath`.
inline Finished runToEnd(const std::vector<std::string>& argv, const fs::path& stderrPath,
                         double timeoutSeconds) {
    Finished result;
    tools::ChildProcess child;
    EXPECT_TRUE(child.start(argv, stderrPath.string())) << child.error();
    const double until = nowSeconds() + timeoutSeconds;
    while (!child.outputClosed() && nowSeconds() < until)
        for (auto& line : child.readLines(50)) result.stdoutLines.push_back(line);
    EXPECT_TRUE(child.wait(std::max(0.0, until - nowSeconds()))) << argv[0] << " did not end in time";
    result.exitCode = child.exitCode();
    return result;
}

}  // namespace ky::demo::test
