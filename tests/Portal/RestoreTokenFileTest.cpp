// Where ky-broadcast keeps the portal's restore token: the state folder the environment names, the
// token read back as kept, replaced, removed by an empty one, readable by its user only, and a folder
// that cannot be made told as an error.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "RestoreTokenFile.h"
#include "Support/ScopedEnvironment.h"

namespace {

namespace fs = std::filesystem;
using ky::demo::RestoreTokenFile;
using ky::test::ScopedEnvironment;

// Each test gets its own folder under the system's temporary directory. TearDown deletes it with
// everything in it, also after a failed ASSERT.
class RestoreTokenFileTest : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(folder_); }
    void TearDown() override { fs::remove_all(folder_); }

    // The process id keeps test programs that run at the same time out of each other's folder.
    const fs::path folder_ = fs::temp_directory_path() / ("ky-restore-token-" + std::to_string(::getpid()));
};

struct PathCase {
    const char* name;
    std::optional<std::string> stateHome, home;
    std::string expected;
};

// GoogleTest calls this to print a failing case, which then shows its name and not its raw bytes.
void PrintTo(const PathCase& c, std::ostream* out) {
    *out << c.name;
}

class RestoreTokenPath : public ::testing::TestWithParam<PathCase> {};

TEST_P(RestoreTokenPath, FollowsTheEnvironment) {
    ScopedEnvironment state("XDG_STATE_HOME", GetParam().stateHome), home("HOME", GetParam().home);
    EXPECT_EQ(RestoreTokenFile::defaultPath(), GetParam().expected);
}

// An empty XDG_STATE_HOME counts as unset: "" with HOME "/h" expects the same path as no value at
// all. With neither variable the path is empty. The case names become part of the test names, so
// they must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Environments, RestoreTokenPath,
    ::testing::Values(PathCase{"StateHome", "/s", "/h", "/s/ky-broadcast/portal-restore-token"},
                      PathCase{"EmptyStateHomeFallsBackToHome", "", "/h",
                               "/h/.local/state/ky-broadcast/portal-restore-token"},
                      PathCase{"HomeOnly", std::nullopt, "/h",
                               "/h/.local/state/ky-broadcast/portal-restore-token"},
                      PathCase{"Neither", std::nullopt, std::nullopt, ""}),
    [](const ::testing::TestParamInfo<PathCase>& c) { return std::string(c.param.name); });

TEST_F(RestoreTokenFileTest, KeepsReplacesAndRemovesTheToken) {
    // Neither "state" nor "ky-broadcast" exists yet, so the first keep() has to make both folders,
    // and the read() before it meets a missing file.
    const RestoreTokenFile file((folder_ / "state/ky-broadcast/portal-restore-token").string());
    EXPECT_EQ(file.read(), "");
    std::string error;
    ASSERT_TRUE(file.keep("first-token", error)) << error;
    EXPECT_EQ(file.read(), "first-token");
    // The mask leaves the nine permission bits: 0600 is expected for the file and 0700 for its
    // folder.
    EXPECT_EQ(fs::status(file.path()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(fs::path(file.path()).parent_path()).permissions() & fs::perms::all,
              fs::perms::owner_all);
    ASSERT_TRUE(file.keep("second-token", error)) << error;
    EXPECT_EQ(file.read(), "second-token");
    EXPECT_FALSE(fs::exists(file.path() + ".tmp"));
    ASSERT_TRUE(file.keep("", error)) << error;
    EXPECT_FALSE(fs::exists(file.path()));
    EXPECT_EQ(file.read(), "");
}

TEST_F(RestoreTokenFileTest, AFolderThatCannotBeMadeIsAnError) {
    // A regular file in the place of a parent folder makes the creation fail even for root, which
    // permission bits would not. The temporary stream closes at the end of this statement.
    std::ofstream(folder_ / "a-file") << "not a folder";
    const RestoreTokenFile file((folder_ / "a-file/ky-broadcast/portal-restore-token").string());
    std::string error;
    EXPECT_FALSE(file.keep("token", error));
    EXPECT_NE(error, "");
}

}  // namespace
