// The real notification center between two real processes: this test and NotificationPeer, both on
// one fresh runtime folder.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "RURedOvarazEda/Platform/Linux/KYSocketNotificationCenter.h"
#include "Support/Eventually.h"
#include "Support/NotificationRecorder.h"
#include "Support/PeerProcess.h"
#include "Support/TempFolder.h"

namespace ky {
namespace {

namespace fs = std::filesystem;
using test::NotificationRecorder;
using namespace std::chrono_literals;

// Counts the entries of the folder's notify directory whose extension is exactly ".sock". With the
// error code passed in, a directory that cannot be opened gives an empty range, so the result is 0
// instead of an exception.
std::size_t endpointsIn(const std::string& folder) {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder + "/notify", ec))
        n += entry.path().extension() == ".sock";
    return n;
}

// Each endpoint file's mode, by name.
std::map<std::string, mode_t> endpointModes(const std::string& folder) {
    std::map<std::string, mode_t> modes;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder + "/notify", ec)) {
        struct stat st {};
        if (entry.path().extension() == ".sock" && lstat(entry.path().c_str(), &st) == 0)
            modes[entry.path().filename()] = st.st_mode;
    }
    return modes;
}

mode_t folderMode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
}

class NotificationsAcrossProcesses : public ::testing::Test {
protected:
    // A missing reply becomes the text "no reply", so a comparison with "ok" fails readably. The
    // peer answers "ok" only after its center call has returned, so a post made after an "observe"
    // cannot overtake the registration.
    std::string peerSays(const std::string& command) { return peer.ask(command).value_or("no reply"); }

    // Declared first because the center and the peer both take its path; destruction runs in
    // reverse, so the folder outlives both.
    test::TempFolder folder;
    SocketNotificationCenter center{folder.path()};
    test::PeerProcess peer{"NotificationPeer", {folder.path()}};
};

TEST_F(NotificationsAcrossProcesses, ANotificationTravelsEachWayAndReachesThePostersOwnProcessToo) {
    ASSERT_EQ(peerSays("observe to.peer"), "ok");
    NotificationRecorder here;
    here.observe(center, "to.peer");
    here.observe(center, "to.test");
    center.postNotification("to.peer");
    EXPECT_EQ(peer.nextEvent(), "got to.peer");
    ASSERT_EQ(peerSays("post to.test"), "ok");
    ASSERT_TRUE(here.waitForCount(2));
    EXPECT_EQ(here.names(), (std::vector<std::string>{"to.peer", "to.test"}));
    // The recorder is a local and the center a fixture member that outlives it, so it has to be
    // unregistered before the test body ends.
    center.removeEveryObserver(&here);
}

TEST_F(NotificationsAcrossProcesses, AnotherProcesssPostsArriveInTheOrderItPostedThem) {
    constexpr int kCount = 100;
    NotificationRecorder here;
    // Each post has its own name, seq.0 to seq.99, so the recorded names show the order of
    // arrival.
    for (int i = 0; i < kCount; ++i) here.observe(center, "seq." + std::to_string(i));
    ASSERT_EQ(peerSays("postmany seq " + std::to_string(kCount)), "ok");
    ASSERT_TRUE(here.waitForCount(kCount));
    auto names = here.names();
    for (int i = 0; i < kCount; ++i)
        EXPECT_EQ(names[static_cast<std::size_t>(i)], "seq." + std::to_string(i));
    center.removeEveryObserver(&here);

    ASSERT_EQ(peerSays("observemany back " + std::to_string(kCount)), "ok");
    for (int i = 0; i < kCount; ++i) center.postNotification("back." + std::to_string(i));
    // ASSERT ends the loop at the first gap; otherwise one lost event would make every later
    // comparison fail too.
    for (int i = 0; i < kCount; ++i) ASSERT_EQ(peer.nextEvent(), "got back." + std::to_string(i));
}

TEST_F(NotificationsAcrossProcesses, ARemovedObserverInTheOtherProcessHearsNoMore) {
    ASSERT_EQ(peerSays("observe a"), "ok");
    ASSERT_EQ(peerSays("observe b"), "ok");
    ASSERT_EQ(peerSays("remove a"), "ok");
    center.postNotification("a");
    center.postNotification("b");
    EXPECT_EQ(peer.nextEvent(), "got b");  // "a" would have come first
}

TEST_F(NotificationsAcrossProcesses, APosterIsNotHeldUpByAStoppedObserverProcess) {
    ASSERT_EQ(peerSays("observe flood"), "ok");
    // Both names are registered before the stop, since a stopped peer could not answer a command.
    ASSERT_EQ(peerSays("observe after"), "ok");
    peer.signal(SIGSTOP);
    test::floodWithoutWaiting(center, "flood", 20000, "posting to a stopped process");
    peer.signal(SIGCONT);
    // Once it runs again it hears new posts (those that did not fit while it was stopped are gone). It
    // first works through the floods that did fit, however long that takes: only silence ends the wait.
    bool heard = false;
    auto heardLast = std::chrono::steady_clock::now();
    while (!heard && std::chrono::steady_clock::now() - heardLast < test::kPatience) {
        // Posted again on each round because a single post could be dropped while the peer is
        // still catching up.
        center.postNotification("after");
        while (std::optional<std::string> event = peer.nextEvent(100ms)) {
            heardLast = std::chrono::steady_clock::now();
            if (*event == "got after") heard = true;
        }
    }
    EXPECT_TRUE(heard);
}

TEST_F(NotificationsAcrossProcesses, TheEndpointOfAKilledObserverIsRemovedByTheNextPoster) {
    ASSERT_EQ(peerSays("observe x"), "ok");
    // The one endpoint is the peer's: this process's center observes nothing in this test.
    ASSERT_EQ(endpointsIn(folder.path()), 1u);
    peer.signal(SIGKILL);
    ASSERT_TRUE(peer.wait());
    EXPECT_EQ(endpointsIn(folder.path()), 1u);  // a killed process cannot clean up after itself
    test::finishesWithin(
        test::kPatience, [&] { center.postNotification("x"); }, "posting to a dead endpoint");
    // Counted with no further wait, so the removal has to be part of the post itself.
    EXPECT_EQ(endpointsIn(folder.path()), 0u);
}

TEST_F(NotificationsAcrossProcesses, AfterTheRuntimeFolderIsRemovedPostsStillArriveEachWayAndOnce) {
    // Names by step: 0 before the removal, 1 right after it, 2 from a process that came after it, 3 once
    // the endpoints are back, 4 last, so that a second copy of any step would be heard before it.
    constexpr int kSteps = 5;
    auto step = [](const char* to, int i) { return std::string(to) + "." + std::to_string(i); };
    ASSERT_EQ(peerSays("observemany to.peer " + std::to_string(kSteps)), "ok");
    NotificationRecorder here;
    for (int i = 0; i < kSteps; ++i) here.observe(center, step("to.test", i));
    center.postNotification(step("to.peer", 0));
    ASSERT_EQ(peer.nextEvent(), "got to.peer.0");
    ASSERT_EQ(peerSays("post to.test.0"), "ok");
    ASSERT_TRUE(here.waitForCount(1));
    auto endpoints = endpointModes(folder.path());
    ASSERT_EQ(endpoints.size(), 2u);

    ASSERT_TRUE(test::removeTree(folder.path()));
    // Over the connections held from before, whether or not the endpoints are back yet.
    center.postNotification(step("to.peer", 1));
    EXPECT_EQ(peer.nextEvent(), "got to.peer.1");
    ASSERT_EQ(peerSays("post to.test.1"), "ok");
    EXPECT_TRUE(here.waitForCount(2));

    // Both endpoints come back under their names, as private as before: an endpoint looks twice a
    // second, the rest is room for a loaded machine.
    EXPECT_TRUE(test::eventually([&] { return endpointModes(folder.path()).size() == 2; }, 2s));
    auto back = endpointModes(folder.path());
    for (auto& [file, mode] : endpoints) {
        ASSERT_TRUE(back.count(file)) << file;
        EXPECT_TRUE(S_ISSOCK(back[file])) << file;
        EXPECT_EQ(back[file] & 0777, 0600u) << file;
    }
    EXPECT_EQ(folderMode(folder.path()), 0700u);
    EXPECT_EQ(folderMode(folder.path() + "/notify"), 0700u);

    {
        test::PeerProcess newcomer{"NotificationPeer", {folder.path()}};
        ASSERT_EQ(newcomer.ask("post to.peer.2"), "ok");
        EXPECT_EQ(peer.nextEvent(), "got to.peer.2");
        ASSERT_EQ(newcomer.ask("post to.test.2"), "ok");
        EXPECT_TRUE(here.waitForCount(3));
    }
    for (int i = 3; i < kSteps; ++i) {
        center.postNotification(step("to.peer", i));
        EXPECT_EQ(peer.nextEvent(), "got " + step("to.peer", i));
        ASSERT_EQ(peerSays("post " + step("to.test", i)), "ok");
    }
    ASSERT_TRUE(here.waitForCount(kSteps));
    std::vector<std::string> expected;
    for (int i = 0; i < kSteps; ++i) expected.push_back(step("to.test", i));
    EXPECT_EQ(here.names(), expected);
    center.removeEveryObserver(&here);
}

}  // namespace
}  // namespace ky
