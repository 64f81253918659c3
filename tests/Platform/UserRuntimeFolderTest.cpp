// Where the adapters keep their files, and what they accept as their private folder.

#include "RURedOvarazEda/Platform/Linux/KYUserRuntimeFolder.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "RURedOvarazEda/Platform/Linux/KYLinuxPlatform.h"
#include "Support/ScopedEnvironment.h"
#include "Support/TempFolder.h"

namespace ky {
namespace {

namespace fs = std::filesystem;

// Checks which folder UserRuntimeFolder picks and which folders it accepts, both directly and
// through stores opened by makeLinuxPlatform(). The base path comes from the environment, so a
// case first installs its variables with ScopedBaseEnvironment, then asks for the path or opens a
// store. Modes and owners are set on real folders beforehand. Giving a folder to another user
// takes root, so those cases are left out or skipped for an ordinary user.
constexpr const char* kGroup = "group.com.example.test";
// Passed to chown as both uid and gid. It is used by number, so no account with it has to exist;
// it must differ from the user running the tests.
constexpr uid_t kOtherUser = 65534;

using test::ScopedEnvironment;

// The three variables the base folder's path comes from, set for one case.
struct ScopedBaseEnvironment {
    // nullopt leaves a variable unset, which is not the same as an empty string; the cases below
    // try both.
    ScopedEnvironment runtime, cache, home;
    ScopedBaseEnvironment(std::optional<std::string> runtimeDir, std::optional<std::string> cacheHome,
                          std::optional<std::string> homeDir)
        : runtime("XDG_RUNTIME_DIR", std::move(runtimeDir)),
          cache("XDG_CACHE_HOME", std::move(cacheHome)),
          home("HOME", std::move(homeDir)) {}
};

// Uses lstat, so a symlink would report its own mode and not its target's. The mask keeps the
// setuid, setgid and sticky bits, so a comparison with 0700 also fails when one of them is set.
mode_t modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

std::string valueText(const std::optional<std::string>& value) {
    return value ? "\"" + *value + "\"" : "(unset)";
}

TEST(UserRuntimeFolderTest, LivesInThePrivateRuntimeFolderElseInTheUsersCacheFolder) {
    test::TempFolder runtime, loose, home, cache;
    // Still the user's own folder, but open to group and others, which is enough to rule it out as
    // the runtime folder.
    ASSERT_EQ(chmod(loose.path().c_str(), 0755), 0);
    const bool root = geteuid() == 0;
    test::TempFolder foreign;
    if (root) {
        ASSERT_EQ(chown(foreign.path().c_str(), kOtherUser, kOtherUser), 0);
    }
    // The last resort, expected when HOME is unset or relative.
    const std::string databaseHome = getpwuid(geteuid())->pw_dir;

    struct Case {
        std::optional<std::string> runtime, cache, home;
        std::string expected;
    };
    // The first usable source wins, and a relative, loose, missing or empty runtime folder counts
    // as none. For example, no runtime folder and "relative/cache" leave HOME, giving home +
    // "/.cache/RURedOvarazEda"; the ".cache" part appears only when the path is built from a home
    // folder.
    std::vector<Case> cases = {
        {runtime.path(), cache.path(), home.path(), runtime.path() + "/RURedOvarazEda"},
        {std::nullopt, cache.path(), home.path(), cache.path() + "/RURedOvarazEda"},
        {"relative/dir", cache.path(), home.path(), cache.path() + "/RURedOvarazEda"},
        {loose.path(), cache.path(), home.path(), cache.path() + "/RURedOvarazEda"},
        {"/nonexistent/ky", cache.path(), home.path(), cache.path() + "/RURedOvarazEda"},
        {"", cache.path(), home.path(), cache.path() + "/RURedOvarazEda"},
        {std::nullopt, std::nullopt, home.path(), home.path() + "/.cache/RURedOvarazEda"},
        {std::nullopt, "relative/cache", home.path(), home.path() + "/.cache/RURedOvarazEda"},
        {std::nullopt, std::nullopt, std::nullopt, databaseHome + "/.cache/RURedOvarazEda"},
        {std::nullopt, std::nullopt, "relative/home", databaseHome + "/.cache/RURedOvarazEda"},
    };
    if (root) cases.push_back({foreign.path(), cache.path(), home.path(), cache.path() + "/RURedOvarazEda"});
    for (const Case& c : cases) {
        ScopedBaseEnvironment env(c.runtime, c.cache, c.home);
        EXPECT_EQ(UserRuntimeFolder::defaultPath(), c.expected)
            << "XDG_RUNTIME_DIR=" << valueText(c.runtime) << " XDG_CACHE_HOME=" << valueText(c.cache)
            << " HOME=" << valueText(c.home);
    }
}

// Both the base's missing parents and the folders below it must end up 0700.
TEST(UserRuntimeFolderTest, TheFallbackFolderAndItsMissingParentsAreMadePrivateWhateverTheUmask) {
    test::TempFolder home;
    struct Case {
        std::optional<std::string> cache;
        std::vector<std::string> made;  // parents of the base that did not exist
    };
    const Case cases[] = {
        {std::nullopt, {home.path() + "/.cache"}},
        {home.path() + "/xdg/cache", {home.path() + "/xdg", home.path() + "/xdg/cache"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(valueText(c.cache));
        ScopedBaseEnvironment env(std::nullopt, c.cache, home.path());
        const std::string base = UserRuntimeFolder::defaultPath();
        // Even mkdir with 0700 gives mode 0000 under this umask (0700 & ~0777), so the 0700
        // expected below takes an explicit chmod. The umask belongs to the whole process, so it is
        // put back before any check runs.
        mode_t previous = umask(0777);  // would leave nobody, not even the user, any access
        bool stored = makeLinuxPlatform().openSharedSettings(std::string(kGroup))->setValue(1, "port");
        umask(previous);
        EXPECT_TRUE(stored);
        for (const std::string& parent : c.made) EXPECT_EQ(modeOf(parent), 0700u) << parent;
        for (const std::string& folder : {base, base + "/groups", base + "/groups/" + kGroup})
            EXPECT_EQ(modeOf(folder), 0700u) << folder;
        // A second platform and store, opened under the ordinary umask, must find the value again.
        EXPECT_EQ(makeLinuxPlatform().openSharedSettings(std::string(kGroup))->objectForKey("port"),
                  Value(1));
    }
}

TEST(UserRuntimeFolderTest, AFallbackFolderOfAnotherUsersIsRefusedAndTheUnsharedReasonNamesIt) {
    if (geteuid() != 0) GTEST_SKIP() << "giving a folder to another user takes root";
    for (const std::string& planted :
         {std::string("/.cache/RURedOvarazEda"), std::string("/.cache/RURedOvarazEda/groups"),
          "/.cache/RURedOvarazEda/groups/" + std::string(kGroup)}) {
        SCOPED_TRACE(planted);
        test::TempFolder home;
        ScopedBaseEnvironment env(std::nullopt, std::nullopt, home.path());
        // create_directories makes the levels above as root, and chown then changes the last one
        // alone, so each round has exactly one foreign folder: the base, its groups folder or the
        // group's own.
        const std::string refused = home.path() + planted;
        fs::create_directories(refused);
        ASSERT_EQ(chown(refused.c_str(), kOtherUser, kOtherUser), 0);

        SharedSettingsPtr store = makeLinuxPlatform().openSharedSettings(std::string(kGroup));
        std::optional<std::string> reason = store->unsharedReason();
        ASSERT_TRUE(reason.has_value());
        // The text around the path pins the whole of it, so a reason that named a parent or a
        // child of the refused folder would fail.
        EXPECT_NE(reason->find("the folder " + refused + " cannot be used"), std::string::npos) << *reason;
        EXPECT_NE(reason->find("XDG_RUNTIME_DIR"), std::string::npos) << *reason;
        EXPECT_TRUE(fs::is_empty(refused)) << "a folder planted by another user was used";
    }
}

TEST(UserRuntimeFolderTest, MakesAPrivateFolderOrTightensItsOwnButRefusesAnyOther) {
    test::TempFolder base;
    std::string fresh = base.path() + "/fresh";
    ASSERT_TRUE(UserRuntimeFolder::makePrivateFolder(fresh));
    struct stat st {};
    ASSERT_EQ(stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    std::string loose = base.path() + "/loose";
    ASSERT_EQ(mkdir(loose.c_str(), 0777), 0);
    // mkdir's mode is cut by the umask (0777 becomes 0755 under 022), so chmod sets the loose mode
    // for certain.
    ASSERT_EQ(chmod(loose.c_str(), 0777), 0);
    ASSERT_TRUE(UserRuntimeFolder::makePrivateFolder(loose));
    ASSERT_EQ(stat(loose.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    std::string link = base.path() + "/link";
    // The link leads to a folder that was accepted above, so the refusal can come only from its
    // being a link.
    fs::create_directory_symlink(fresh, link);
    EXPECT_FALSE(UserRuntimeFolder::makePrivateFolder(link));
    std::string file = base.path() + "/file";
    std::FILE* f = std::fopen(file.c_str(), "w");
    std::fclose(f);
    EXPECT_FALSE(UserRuntimeFolder::makePrivateFolder(file));
    // Just the last part of a path is made here; a missing parent is a failure, unlike the
    // fallback folder's parents in the case above.
    EXPECT_FALSE(UserRuntimeFolder::makePrivateFolder(base.path() + "/missing/parent"));

    // The checks above have already run and still count; for an ordinary user the case is then
    // reported as skipped.
    if (geteuid() != 0) GTEST_SKIP() << "giving a folder to another user takes root";
    std::string foreign = base.path() + "/foreign";
    // The mode is already 0700, so the owner is the one thing wrong with this folder.
    ASSERT_EQ(mkdir(foreign.c_str(), 0700), 0);
    ASSERT_EQ(chown(foreign.c_str(), kOtherUser, kOtherUser), 0);
    EXPECT_FALSE(UserRuntimeFolder::makePrivateFolder(foreign))
        << "a folder planted by another user was taken";
}

}  // namespace
}  // namespace ky
