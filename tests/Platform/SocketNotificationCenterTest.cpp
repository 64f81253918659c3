// What the real notification center adds to the shared contract: its endpoints in the private folder,
// its own delivery thread, a poster that neither waits for nor trips over other endpoints, and endpoints
// and folders that come back when they are removed from under a running process.

#include "RURedOvarazEda/Platform/Linux/KYSocketNotificationCenter.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>

#include "Support/Eventually.h"
#include "Support/FakePlatform.h"
#include "Support/NotificationRecorder.h"
#include "Support/TempFolder.h"

namespace ky {
namespace {

namespace fs = std::filesystem;
using test::NotificationRecorder;
using test::settle;
using namespace std::chrono_literals;

// Runs real notification centers against a temporary runtime folder and checks both what observers
// hear and what lies in its `notify` subfolder. Several centers in this process stand for several
// processes, since the folder is what they share. Small helpers list the folder, read file modes
// and forge the sockets and process ids of other participants. Delivery is asynchronous, so a test
// posts, waits on its recorder and then checks. Each recorder is taken off its center before the
// test ends, because it is destroyed before the center.
std::vector<std::string> filesIn(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    // With `ec` given, a folder that cannot be opened yields no entries instead of an exception,
    // so a missing folder and an empty one look alike to callers.
    for (const auto& entry : fs::directory_iterator(folder, ec)) names.push_back(entry.path().filename());
    // Directory order is unspecified; sorting lets two listings be compared with ==.
    std::sort(names.begin(), names.end());
    return names;
}

mode_t modeOf(const std::string& path) {
    // lstat judges the entry itself and not what a link points to. When it fails, the test is
    // marked failed and the zeroed mode comes back, which no type check accepts.
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_mode;
}

// A socket file at `path` as an endpoint would leave it: listening (and never accepting), or, with
// `listening` false, closed without removing its file, as a process that died.
int fakeEndpoint(const std::string& path, bool listening) {
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    // Zeroed first, and the copy below stops one byte short of the array, so sun_path stays
    // terminated.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
    if (listening) {
        // The caller owns the returned descriptor and has to close it, which ends the listening.
        EXPECT_EQ(listen(fd, 0), 0);
        return fd;
    }
    // Closing a bound Unix socket does not unlink its file, so the path stays behind with nobody
    // at it.
    close(fd);
    return -1;
}

// Yields a process id that belonged to a real child. Waiting for the child matters: until it is
// reaped, the zombie still holds the id and would pass for an existing process.
pid_t pidOfAnEndedProcess() {
    pid_t child = fork();
    if (child == 0) _exit(0);
    int status = 0;
    waitpid(child, &status, 0);
    return child;
}

class SocketNotificationCenterTest : public ::testing::Test {
protected:
    test::TempFolder folder;
    // Built from `folder`, so it has to be declared after it. The fixture does not create this
    // folder; a test either has a center make it or makes it itself.
    std::string notify = folder.path() + "/notify";
};

TEST_F(SocketNotificationCenterTest, CallbacksRunOnTheCentersOwnNotificationThread) {
    SocketNotificationCenter center(folder.path());
    NotificationRecorder recorder;
    recorder.observe(center, "a");
    std::thread::id posterA, posterB;
    std::thread a([&] {
        posterA = std::this_thread::get_id();
        center.postNotification("a");
    });
    std::thread b([&] {
        posterB = std::this_thread::get_id();
        center.postNotification("a");
    });
    a.join();
    b.join();
    // Both deliveries must be recorded before the two entries of threads() can be indexed.
    ASSERT_TRUE(recorder.waitForCount(2));
    auto threads = recorder.threads();
    EXPECT_EQ(threads[0], threads[1]);
    for (std::thread::id poster : {posterA, posterB, std::this_thread::get_id()})
        EXPECT_NE(threads[0], poster);
    // The recorder was declared after the center and is destroyed first, so the center has to
    // forget it here.
    center.removeEveryObserver(&recorder);
}

TEST_F(SocketNotificationCenterTest, AnObserverThatThrowsIsLoggedAndTheOthersStillHearEveryNotification) {
    // Declared ahead of the center, so the center is destroyed while this platform is still in
    // place.
    ScopedPlatform platform;
    auto log = std::make_shared<test::RecordingLog>();
    platform->logSink = log;
    SocketNotificationCenter center(folder.path());
    NotificationRecorder thrower, listener;
    // Runs inside the recorder's callback, so the exception leaves through the center's delivery.
    // Its text, "observer of a" for this name, ends the log line looked for below.
    thrower.during = [](NotificationCenter&, const std::string& name) {
        throw std::runtime_error("observer of " + name);
    };
    thrower.observe(center, "a");
    listener.observe(center, "a");
    center.postNotification("a");
    // The second post shows that the first exception neither ended the delivery thread nor removed
    // the throwing observer.
    center.postNotification("a");
    ASSERT_TRUE(listener.waitForCount(2));
    ASSERT_TRUE(thrower.waitForCount(2));
    // Polled, because the log line can be written only after the exception has left the callback,
    // which may be later than the recorder's count.
    EXPECT_TRUE(test::eventually(
        [&] { return log->count("ky.notifications: a task threw and was dropped: observer of a") == 2; }));
    center.removeEveryObserver(&thrower);
    center.removeEveryObserver(&listener);
}

TEST_F(SocketNotificationCenterTest, AnObservingCenterOwnsOnePrivateEndpointUntilItGoes) {
    // Loosened to 0755 first, so the 0700 found below shows that the center tightened a folder
    // that already existed.
    ASSERT_EQ(chmod(folder.path().c_str(), 0755), 0);
    {
        SocketNotificationCenter center(folder.path());
        center.postNotification("nobody");  // a poster alone needs no endpoint
        EXPECT_FALSE(fs::exists(notify));

        NotificationRecorder recorder;
        recorder.observe(center, "a");
        // A second name on the same center must not bring a second endpoint; the file count below
        // stays 1.
        recorder.observe(center, "b");
        EXPECT_EQ(modeOf(folder.path()) & 0777, 0700u);
        EXPECT_EQ(modeOf(notify) & 0777, 0700u);
        auto files = filesIn(notify);
        ASSERT_EQ(files.size(), 1u);
        // The name starts with the owner's process id: in process 4321 it begins with "4321-".
        // Posters in other processes can judge from this whether the owner is alive.
        EXPECT_TRUE(files[0].starts_with(std::to_string(getpid()) + "-"));
        EXPECT_TRUE(files[0].ends_with(".sock"));
        EXPECT_TRUE(S_ISSOCK(modeOf(notify + "/" + files[0])));
        // The mask drops the file type bits and leaves the permissions; the line above needs the
        // type bits.
        EXPECT_EQ(modeOf(notify + "/" + files[0]) & 0777, 0600u);
        center.removeEveryObserver(&recorder);
    }
    // The inner scope has ended, so the center's destructor has run. The check is that no file is
    // left; whether the folder itself remains is not tested.
    EXPECT_TRUE(filesIn(notify).empty());
}

TEST_F(SocketNotificationCenterTest, APostReachesEveryCenterOnTheFolderAsItWouldEveryProcess) {
    // Three separate centers that have just the folder in common; a post has to travel through it
    // to get from one to another.
    SocketNotificationCenter poster(folder.path()), first(folder.path()), second(folder.path());
    NotificationRecorder one, two;
    one.observe(first, "hello");
    two.observe(second, "hello");
    poster.postNotification("hello");
    EXPECT_TRUE(one.waitForCount(1));
    EXPECT_TRUE(two.waitForCount(1));
    first.removeEveryObserver(&one);
    second.removeEveryObserver(&two);
}

TEST_F(SocketNotificationCenterTest, APosterRemovesWhatDeadProcessesLeftAndNothingElse) {
    SocketNotificationCenter center(folder.path());
    NotificationRecorder recorder;
    // Observing comes first because it creates the `notify` folder that the files below are put
    // in.
    recorder.observe(center, "a");
    // Four leftovers tell the rules apart: a socket and a .new file of an ended process go, a .new
    // file of this running process stays, and a file without a process id in its name stays.
    pid_t gone = pidOfAnEndedProcess();
    std::string deadEndpoint = notify + "/" + std::to_string(gone) + "-0123456789abcdef.sock";
    std::string deadUnbound = notify + "/" + std::to_string(gone) + "-fedcba9876543210.new";
    std::string liveUnbound = notify + "/" + std::to_string(getpid()) + "-aaaaaaaaaaaaaaaa.new";
    std::string unrelated = notify + "/README";
    fakeEndpoint(deadEndpoint, false);
    for (const std::string& path : {deadUnbound, liveUnbound, unrelated}) std::ofstream(path) << "x";

    center.postNotification("a");
    ASSERT_TRUE(recorder.waitForCount(1));  // the live endpoint still hears it
    // Not polled: the removal has to be finished by the time the live endpoint's observer has
    // heard the post.
    EXPECT_FALSE(fs::exists(deadEndpoint));
    EXPECT_FALSE(fs::exists(deadUnbound));
    EXPECT_TRUE(fs::exists(liveUnbound));
    EXPECT_TRUE(fs::exists(unrelated));
    center.removeEveryObserver(&recorder);
}

TEST_F(SocketNotificationCenterTest, APosterNeverWaitsForAnEndpointThatDoesNotRead) {
    SocketNotificationCenter center(folder.path());
    NotificationRecorder recorder;
    recorder.observe(center, "flood");
    // Alive but never reading: it accepts no connection, so its queue fills up and stays full.
    std::string stuckPath = notify + "/" + std::to_string(getpid()) + "-5555555555555555.sock";
    int stuck = fakeEndpoint(stuckPath, true);
    test::floodWithoutWaiting(center, "flood", 20000, "posting to an endpoint that does not read");
    EXPECT_TRUE(settle(center));  // and the endpoint that reads still hears everything after
    EXPECT_TRUE(fs::exists(stuckPath)) << "a live endpoint was taken for a dead one";
    // Just some deliveries are required; the test does not demand that each of the 20000 posts
    // arrives.
    EXPECT_GT(recorder.count(), 0u);
    center.removeEveryObserver(&recorder);
    close(stuck);
}

TEST_F(SocketNotificationCenterTest, APosterThatFoundTheNotifyFolderMakesItAgainPrivateWhenItIsRemoved) {
    // A poster alone creates no `notify` folder, so the fixture's folder gets one here for the
    // first post to find.
    ASSERT_TRUE(fs::create_directory(notify));  // as another process's endpoint made it
    SocketNotificationCenter poster(folder.path());
    poster.postNotification("a");
    // Takes the runtime folder along with `notify`, so the next post has to make both levels
    // again.
    ASSERT_TRUE(test::removeTree(folder.path()));
    poster.postNotification("a");
    EXPECT_EQ(modeOf(folder.path()) & 0777, 0700u);
    EXPECT_TRUE(S_ISDIR(modeOf(notify)));
    EXPECT_EQ(modeOf(notify) & 0777, 0700u);
}

// What takes an observing process's endpoint file away while the process runs.
struct EndpointLoss {
    std::string name;
    // Returns void because the rows use ASSERT_TRUE, which needs a void function. It gets both
    // paths, and each row uses the one it needs.
    std::function<void(const std::string& runtimeFolder, const std::string& endpoint)> take;
};

// GoogleTest finds this by argument lookup and prints the row's name instead of the bytes of the
// struct.
void PrintTo(const EndpointLoss& loss, std::ostream* out) {
    *out << loss.name;
}

class EndpointTakenAway : public SocketNotificationCenterTest,
                          public ::testing::WithParamInterface<EndpointLoss> {};

TEST_P(EndpointTakenAway, TheEndpointIsBoundAgainUnderItsNameSayingSoOnceAndANewPosterReachesIt) {
    ScopedPlatform platform;
    auto log = std::make_shared<test::RecordingLog>();
    platform->logSink = log;
    SocketNotificationCenter center(folder.path());
    NotificationRecorder recorder;
    recorder.observe(center, "a");
    auto files = filesIn(notify);
    // Exactly one file is needed, since its name gives the path that the expected log line must
    // contain.
    ASSERT_EQ(files.size(), 1u);
    std::string endpoint = notify + "/" + files[0];
    std::string rebound = "Notification endpoint " + endpoint + " was removed; bound again";

    GetParam().take(folder.path(), endpoint);
    // An endpoint looks twice a second; the rest is room for a loaded machine.
    EXPECT_TRUE(test::eventually([&] { return log->count(rebound) == 1; }, 2s));
    // Equal listings mean the same file name came back, with no second endpoint or temporary file
    // beside it.
    EXPECT_EQ(filesIn(notify), files);
    SocketNotificationCenter poster(folder.path());  // it holds no connection from before
    poster.postNotification("a");
    EXPECT_TRUE(recorder.waitForCount(1));
    // Counted again after a delivery, so a line repeated at later looks would show up.
    EXPECT_EQ(log->count(rebound), 1u);
    center.removeEveryObserver(&recorder);
}

INSTANTIATE_TEST_SUITE_P(
    Removals, EndpointTakenAway,
    ::testing::Values(EndpointLoss{"TheRuntimeFolder",
                                   [](const std::string& runtimeFolder, const std::string&) {
                                       ASSERT_TRUE(test::removeTree(runtimeFolder));
                                   }},
                      EndpointLoss{"TheNotifyFolder",
                                   [](const std::string& runtimeFolder, const std::string&) {
                                       ASSERT_TRUE(test::removeTree(runtimeFolder + "/notify"));
                                   }},
                      EndpointLoss{"TheEndpointFile",
                                   [](const std::string&, const std::string& endpoint) {
                                       // fs::remove returns false when there was nothing to
                                       // remove, so this also proves the endpoint file was at that
                                       // path.
                                       ASSERT_TRUE(fs::remove(endpoint));
                                   }}),
    [](const ::testing::TestParamInfo<EndpointLoss>& row) { return row.param.name; });

}  // namespace
}  // namespace ky
