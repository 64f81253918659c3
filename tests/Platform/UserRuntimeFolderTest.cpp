// Where the adapters keep their files, and what they accept as their private folder.

#include "RURedOvarazEda/Platform/Linux/KYUserRuntimeFolder.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "Support/TempFolder.h"

namespace ky {
namespace {

namespace fs = std::filesystem;

// Sets an environment variable for one test and puts the old value back.
class ScopedEnvironment {
public:
    ScopedEnvironment(const char* name, const char* value) : name_(name) {
        // The old value is copied into a string because the pointer from getenv may stop being
        // valid once setenv or unsetenv runs.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnvironment() {
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }

private:
    // Only the pointer is kept, so the name has to outlive the object; the tests pass string
    // literals.
    const char* name_;
    // Empty means the variable was not set at all, which differs from set to an empty string: the
    // destructor then unsets it.
    std::optional<std::string> old_;
};

TEST(UserRuntimeFolderTest, LivesInTheUsersRuntimeFolderWhenThatIsPrivateElseInTmp) {
    test::TempFolder runtime;
    const std::string fallback = "/tmp/RURedOvarazEda-" + std::to_string(geteuid());
    {
        ScopedEnvironment env("XDG_RUNTIME_DIR", runtime.path().c_str());
        EXPECT_EQ(UserRuntimeFolder::defaultPath(), runtime.path() + "/RURedOvarazEda");
    }
    // The very folder accepted above is now readable by others, so its mode alone must send the
    // path to the fallback.
    ASSERT_EQ(chmod(runtime.path().c_str(), 0755), 0);
    // Four values that must all lead to the fallback: a folder open to others, a relative path, a
    // path that does not exist, and no variable at all.
    for (const char* value :
         {runtime.path().c_str(), "relative/dir", "/nonexistent/ky", static_cast<const char*>(nullptr)}) {
        ScopedEnvironment env("XDG_RUNTIME_DIR", value);
        EXPECT_EQ(UserRuntimeFolder::defaultPath(), fallback) << (value ? value : "(unset)");
    }
}

TEST(UserRuntimeFolderTest, MakesAPrivateFolderOrTightensItsOwnButRefusesAnyOther) {
    test::TempFolder base;
    std::string fresh = base.path() + "/fresh";
    ASSERT_TRUE(UserRuntimeFolder::makePrivateFolder(fresh));
    struct stat st {};
    ASSERT_EQ(stat(fresh.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries, leaving the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    std::string loose = base.path() + "/loose";
    ASSERT_EQ(mkdir(loose.c_str(), 0777), 0);
    // mkdir's mode is cut by the umask (0777 under 022 gives 0755), so chmod sets the loose mode
    // for certain.
    ASSERT_EQ(chmod(loose.c_str(), 0777), 0);
    ASSERT_TRUE(UserRuntimeFolder::makePrivateFolder(loose));
    ASSERT_EQ(stat(loose.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    std::string link = base.path() + "/link";
    // The link leads to the folder accepted above, so a refusal can only come from its being a
    // link.
    fs::create_directory_symlink(fresh, link);
    EXPECT_FALSE(UserRuntimeFolder::makePrivateFolder(link));
    std::string file = base.path() + "/file";
    std::FILE* f = std::fopen(file.c_str(), "w");
    std::fclose(f);
    EXPECT_FALSE(UserRuntimeFolder::makePrivateFolder(file));
    // The parent does not exist either, and the call is expected to fail rather than create the
    // whole chain.
    EXPECT_FALSE(UserRuntimeFolder::makePrivateFolder(base.path() + "/missing/parent"));

    if (geteuid() != 0) GTEST_SKIP() << "giving a folder to another user takes root";
    std::string foreign = base.path() + "/foreign";
    // The mode is already 0700, so the owner is all that sets this folder apart from an acceptable
    // one.
    ASSERT_EQ(mkdir(foreign.c_str(), 0700), 0);
    ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(UserRuntimeFolder::makePrivateFolder(foreign))
        << "a folder planted by another user was taken";
}

}  // namespace
}  // namespace ky
