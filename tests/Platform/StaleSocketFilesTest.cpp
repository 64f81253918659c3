// The socket files that killed listeners leave in an app group's folder: the next listener's start
// removes them, and never a live listener's file, a file that is no socket, a symbolic link or a file
// of another name.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <functional>
#include <string>

#include "RURedOvarazEda/Host/KYScreenShareHost.h"
#include "RURedOvarazEda/Platform/Linux/KYLinuxPlatform.h"
#include "RURedOvarazEda/Platform/Linux/KYUserRuntimeFolder.h"
#include "Support/Eventually.h"
#include "Support/PacketRecorder.h"
#include "Support/PeerProcess.h"
#include "Support/SocketFiles.h"
#include "Support/TempFolder.h"

namespace ky {
namespace {

// Starts packet listeners in a temporary runtime folder and checks which entries of one app
// group's folder survive. One test kills a listener in a helper process, keeps another alive and
// lets a host's listener start do the sweep. The parameterized test puts a single entry in the
// folder and asks the platform for a new socket path, which sweeps without a host. What is removed
// is a socket with the expected kind of name that nobody listens on. Entries are looked at without
// following links, so a link and its target are judged apart.
constexpr const char* kGroup = "group.ky.stale-sockets";

// A symbolic link to a socket does not count, since lstat looks at the link itself; neither does a
// missing path.
bool isSocketFile(const std::string& path) {
    struct stat status {};
    return lstat(path.c_str(), &status) == 0 && S_ISSOCK(status.st_mode);
}

// Unlike a check that follows links, this is true for a link whose target is gone, so the removal
// of a target cannot pass for the removal of the link.
bool exists(const std::string& path) {
    struct stat status {};
    return lstat(path.c_str(), &status) == 0;
}

class StaleSocketFiles : public ::testing::Test {
protected:
    test::TempFolder runtime;
    const Platform platform = makeLinuxPlatform(runtime.path());
    // Members are built in this order: the folder, the platform rooted in it, then the group's
    // path beneath it. value() throws when there is no such path, which fails the test early.
    const std::string groupFolder = UserRuntimeFolder::appGroupFolder(runtime.path(), kGroup).value();

    // A packet socket of `platform` connects to `path`.
    bool someoneListensAt(const std::string& path) {
        // Connecting is what separates a live listener from a leftover: both have a socket file,
        // but the kernel refuses a connection to one that nobody listens on.
        auto recorder = std::make_shared<test::PacketRecorder>();
        Error error;
        return platform.makePacketSocket(recorder, platform.makeSerialQueue("ky.test.probe"))
            ->connect(path, &error);
    }
};

// Has the helper process listen and returns the path it reports: "listening /a" gives "/a". Any
// other answer, "no reply" included, is returned whole after marking the test failed.
std::string listenIn(test::PeerProcess& peer) {
    const std::string reply = peer.ask("listen").value_or("no reply");
    const std::string prefix = "listening ";
    EXPECT_EQ(reply.rfind(prefix, 0), 0u) << reply;
    return reply.substr(reply.rfind(prefix, 0) == 0 ? prefix.size() : 0);
}

TEST_F(StaleSocketFiles, AHostsListenerStartRemovesAKilledListenersFileAndKeepsALiveOnesBetweenProcesses) {
    test::PeerProcess killed("PacketListenerPeer", {runtime.path(), kGroup});
    test::PeerProcess live("PacketListenerPeer", {runtime.path(), kGroup});
    const std::string killedPath = listenIn(killed), livePath = listenIn(live);
    ASSERT_TRUE(isSocketFile(killedPath) && isSocketFile(livePath));
    // SIGKILL cannot be caught, so the helper gets no chance to remove its own file.
    killed.signal(SIGKILL);
    // Until the process has ended, its socket still listens and its file would rightly be kept.
    ASSERT_TRUE(killed.wait());
    ASSERT_TRUE(isSocketFile(killedPath)) << "a killed listener leaves its file behind";

    auto delegate = std::make_shared<KYScreenShareHostDelegate>();
    auto options = std::make_shared<KYScreenShareHostOptions>();
    options->appGroup = kGroup;
    options->offerSharedMemory = true;
    options->setDelegate(delegate);
    // A copy of the fixture's platform makes the host work in the same temporary folder as the
    // helpers.
    const auto host = KYScreenShareHost::make(std::make_shared<Platform>(platform));
    host->setupScreenshareOptions(options);
    // Polled, as the listener's start may finish after setupScreenshareOptions has returned.
    EXPECT_TRUE(test::eventually([&] { return !exists(killedPath); })) << "the host's listener start sweeps";
    EXPECT_TRUE(isSocketFile(livePath));
    EXPECT_TRUE(someoneListensAt(livePath)) << "the live listener still listens at its path";
    host->stopBroadcaster();
}

// What the group's folder holds besides, and whether a listener's start leaves it there.
struct EntryCase {
    // Serves as the entry's file name in the group's folder, so it is part of what the case tests.
    std::string name;
    // Makes the entry at `path`; returns a descriptor to hold until the case ends, or -1.
    std::function<int(const std::string& path, const std::string& staleElsewhere)> make;
    bool removed;
};

void PrintTo(const EntryCase& c, std::ostream* out) {
    *out << c.name;
}

class FolderEntry : public StaleSocketFiles, public ::testing::WithParamInterface<EntryCase> {};

TEST_P(FolderEntry, StaysUnlessItIsALinkSocketNobodyListensOn) {
    test::TempFolder elsewhere;
    const std::string path = groupFolder + "/" + GetParam().name;
    // Lies outside the group's folder as the link's target. A sweep that followed the link would
    // find a dead socket there and wrongly remove something.
    const std::string staleElsewhere = elsewhere.path() + "/stale.sock";
    ASSERT_TRUE(test::leaveStaleSocketFile(staleElsewhere, SOCK_SEQPACKET));
    const int held = GetParam().make(path, staleElsewhere);
    // Without this, a case whose entry was never made would pass as removed.
    ASSERT_TRUE(exists(path));
    // Asking for a path is enough to trigger the sweep; the returned path itself is not used
    // further.
    EXPECT_TRUE(platform.makePacketSocketPath(std::string(kGroup)));
    EXPECT_EQ(exists(path), !GetParam().removed);
    EXPECT_TRUE(isSocketFile(staleElsewhere)) << "nothing outside the group's folder is touched";
    // Closed after the checks, since a live listener's case depends on its descriptor staying open
    // through the sweep.
    if (held >= 0) close(held);
}

int staleSocket(const std::string& path, int type) {
    EXPECT_TRUE(test::leaveStaleSocketFile(path, type)) << path;
    return -1;
}

int plainFile(const std::string& path) {
    // If creat fails it returns -1, and closing -1 fails too, so one check covers both calls.
    EXPECT_EQ(close(creat(path.c_str(), 0600)), 0) << path;
    return -1;
}

int folder(const std::string& path) {
    EXPECT_EQ(mkdir(path.c_str(), 0700), 0) << path;
    return -1;
}

int symbolicLink(const std::string& path, const std::string& target) {
    // symlink takes the target first and the new link's path second, the reverse of this helper's
    // parameters.
    EXPECT_EQ(symlink(target.c_str(), path.c_str()), 0) << path;
    return -1;
}

// The rows vary one trait at a time: socket type, a live listener, the name's prefix, and the kind
// of entry. Dead stream sockets go as well as packet ones, while "other-stale.sock" stays for its
// name alone.
INSTANTIATE_TEST_SUITE_P(
    Entries, FolderEntry,
    ::testing::Values(EntryCase{"link-stale.sock",
                                [](auto& path, auto&) { return staleSocket(path, SOCK_SEQPACKET); }, true},
                      EntryCase{"link-stale-stream.sock",
                                [](auto& path, auto&) { return staleSocket(path, SOCK_STREAM); }, true},
                      EntryCase{"link-live-stream.sock",
                                [](auto& path, auto&) { return test::listenAt(path, SOCK_STREAM); }, false},
                      EntryCase{"other-stale.sock",
                                [](auto& path, auto&) { return staleSocket(path, SOCK_SEQPACKET); }, false},
                      EntryCase{"link-plain.sock", [](auto& path, auto&) { return plainFile(path); }, false},
                      EntryCase{"link-folder.sock", [](auto& path, auto&) { return folder(path); }, false},
                      EntryCase{"link-symlink.sock", symbolicLink, false}),
    [](const ::testing::TestParamInfo<EntryCase>& param) {
        // GoogleTest does not take dots or dashes in test names, so "link-stale.sock" becomes
        // "linkstalesock". Names must still differ once stripped.
        std::string name;
        for (char c : param.param.name)
            if (std::isalnum(static_cast<unsigned char>(c))) name += c;
        return name;
    });

}  // namespace
}  // namespace ky
