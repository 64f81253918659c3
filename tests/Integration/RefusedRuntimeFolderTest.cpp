// A runtime folder that cannot be used (here a symbolic link planted where the folder should be, as
// another user could plant one in /tmp) means no screen sharing: ky-host and ky-broadcast say so, naming
// the folder and the fix, and exit non-zero instead of running on unheard.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tools/ChildProcess.h"

namespace {

namespace fs = std::filesystem;

std::string contents(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(RefusedRuntimeFolderTest, HostAndBroadcasterExitNonZeroNamingTheFolderAndTheFix) {
    const fs::path dir = fs::temp_directory_path() / ("ky-refused-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
    const fs::path planted = dir / "RURedOvarazEda";
    fs::create_directory_symlink(fs::temp_directory_path(), planted);
    ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);

    const std::vector<std::vector<std::string>> runs = {
        {"ky-host", "--seconds", "5", "--out", (dir / "out").string()},
        {"ky-broadcast", "--seconds", "5", "--pattern", "160x284"}};
    for (std::vector<std::string> args : runs) {
        const std::string program = args[0];
        SCOPED_TRACE(program);
        args[0] = std::string(KY_DEMO_BIN_DIR) + "/" + program;
        ky::tools::ChildProcess child;
        const fs::path err = dir / (program + ".stderr");
        ASSERT_TRUE(child.start(args, err.string())) << child.error();
        ASSERT_TRUE(child.wait(10)) << program << " ran on";
        EXPECT_EQ(child.exitCode(), 1);
        const std::string said = contents(err);
        EXPECT_NE(said.find("screen sharing is unavailable"), std::string::npos) << said;
        EXPECT_NE(said.find(planted.string()), std::string::npos) << said;
        EXPECT_NE(said.find("XDG_RUNTIME_DIR"), std::string::npos) << said;
    }
    ::unsetenv("XDG_RUNTIME_DIR");
    fs::remove_all(dir);
}

}  // namespace
