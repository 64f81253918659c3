// What the real settings store adds to the shared contract: the one gate for app group names, private
// folders and files, and a file that stays whole and readable.

#include "RURedOvarazEda/Platform/Linux/KYFileSharedSettings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>

#include "RURedOvarazEda/Core/KYJson.h"
#include "RURedOvarazEda/Platform/Linux/KYLinuxPlatform.h"
#include "RURedOvarazEda/Platform/Linux/KYSettingsStoreFile.h"
#include "RURedOvarazEda/Platform/Linux/KYUserRuntimeFolder.h"
#include "Support/Eventually.h"
#include "Support/FakePlatform.h"
#include "Support/SettingsChangeRecorder.h"
#include "Support/TempFolder.h"

namespace ky {
namespace {

namespace fs = std::filesystem;
using test::SettingsChangeRecorder;

// Uses lstat, so a link is judged by its own mode and not by its target's. The mask keeps the
// setuid, setgid and sticky bits besides the nine permission bits, so comparing with 0700 also
// fails on a stray special bit. A path that cannot be read fails the test and gives 0.
mode_t modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Goes straight to the disk, past any store, so a test sees the bytes themselves. A file that is
// missing or cannot be opened gives an empty string, with no failure of its own.
std::string textOf(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Bytes this process has read from files so far, by any of its threads (the kernel's count).
std::uint64_t bytesReadSoFar() {
    // Each line of this file is a name ending in a colon and then a number, so the stream is read
    // in pairs. The count covers bytes served from the page cache too, so a repeated read of the
    // same file shows. Only the difference between two calls means anything.
    std::ifstream io("/proc/self/io");
    std::string field;
    std::uint64_t value = 0;
    while (io >> field >> value)
        if (field == "rchar:") return value;
    ADD_FAILURE() << "/proc/self/io has no rchar";
    return 0;
}

// Counts lines and not occurrences: a line that holds the fragment twice counts once.
std::size_t linesContaining(const test::RecordingLog& log, std::string_view fragment) {
    auto lines = log.lines();
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.find(fragment) != std::string::npos;
    }));
}

// The value of the latest change heard; null before any.
Value lastHeard(const SettingsChangeRecorder& recorder) {
    // One copy is both tested for emptiness and read, so a change that arrives meanwhile cannot
    // come between the two steps.
    auto values = recorder.values();
    return values.empty() ? Value() : values.back();
}

// Sorted because a directory is iterated in no set order. Hidden entries are listed too, links to
// directories are not entered, and `folder` itself is left out, so comparing the whole list
// catches any leftover file.
std::vector<std::string> everythingUnder(const std::string& folder) {
    std::vector<std::string> paths;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) paths.push_back(entry.path());
    std::sort(paths.begin(), paths.end());
    return paths;
}

TEST(AppGroupFolderNameTest, TakesPlainNamesAsTheyAreAndRefusesEveryOther) {
    // The longest name taken: 128 characters pass here and 129 are refused below.
    const std::string longest(128, 'a');
    for (std::string_view plain :
         {std::string_view("group.com.example.app"), std::string_view("a"), std::string_view("A-b_c.9"),
          std::string_view("9"), std::string_view(longest)})
        EXPECT_EQ(UserRuntimeFolder::appGroupFolderName(plain), std::string(plain)) << plain;

    const std::string tooLong(129, 'a');
    // Dots and dashes are taken inside a name, as in "A-b_c.9", but not at its start. The last
    // entry gives its length, 5, because a view made from the bare literal would end at the zero
    // byte and be "nul", a plain name.
    const std::string_view refused[] = {"",
                                        ".",
                                        "..",
                                        "../x",
                                        "a/b",
                                        "/abs",
                                        ".hidden",
                                        "-option",
                                        "x/../../etc",
                                        "line\n",
                                        "a\x01b",
                                        "tab\there",
                                        "del\x7f",
                                        "space here",
                                        "é",
                                        tooLong,
                                        "back\\s",
                                        "percent%2F",
                                        std::string_view("nul\0x", 5)};
    for (std::string_view name : refused)
        EXPECT_FALSE(UserRuntimeFolder::appGroupFolderName(name).has_value()) << "accepted: " << name;
}

class FileSharedSettingsTest : public ::testing::Test {
protected:
    // The body runs after all members are made, so `log` is ready here although it is declared
    // after `platform`.
    FileSharedSettingsTest() { platform->logSink = log; }

    // Declared first, so it is there before the opener is given its path and goes last, after the
    // members that refer to it.
    test::TempFolder folder;
    // Each call opens a store of its own, so two stores of one group can meet only through what is
    // shared under `folder`. The tests use this to play two parties, or to check what really
    // reached the file.
    Platform::SettingsOpener open = makeLinuxPlatform(folder.path()).settingsOpener;
    std::string group = folder.path() + "/groups/group.com.example.test";
    std::string file = group + "/settings.json";
    // The lines the stores log, for the cases that check them.
    ScopedPlatform platform;
    std::shared_ptr<test::RecordingLog> log = std::make_shared<test::RecordingLog>();
};

TEST_F(FileSharedSettingsTest, RefusedNamesReachNoFileAndShareNothing) {
    test::TempFolder outside;
    for (const std::string& name : {std::string("../escape"), std::string("a/b"), std::string(""),
                                    std::string(300, 'x'), std::string("ctl\x02")}) {
        // A refused name still gives a working store, so callers need no null check. It serves its
        // own values from memory, and a second store opened under the same name finds nothing.
        SharedSettingsPtr store = open(name);
        ASSERT_NE(store, nullptr);
        store->setValue("kept in memory", "host");
        EXPECT_EQ(store->objectForKey("host"), Value("kept in memory"));
        EXPECT_TRUE(open(name)->objectForKey("host").isNull()) << "a refused name reached a shared store";
    }
    EXPECT_FALSE(fs::exists(folder.path() + "/escape"));
    EXPECT_FALSE(fs::exists(folder.path() + "/groups/escape"));
    EXPECT_FALSE(fs::exists(folder.path() + "/groups/a"));
    EXPECT_TRUE(!fs::exists(folder.path() + "/groups") || fs::is_empty(folder.path() + "/groups"));
    EXPECT_TRUE(open(std::nullopt)->objectForKey("host").isNull());
}

TEST_F(FileSharedSettingsTest, FoldersAre0700AndFiles0600WhateverTheUmask) {
    // Starts the base folder wider than allowed, so the 0700 expected below shows that opening and
    // writing tighten a folder that exists already.
    ASSERT_EQ(chmod(folder.path().c_str(), 0755), 0);
    // The umask strips every permission bit from what is created, so the modes expected below
    // cannot come from the mode given at creation alone. It belongs to the whole process, hence it
    // is put back before anything is checked.
    mode_t previous = umask(0777);  // would leave nobody, not even the user, any access
    open("group.com.example.test")->setValue(1, "port");
    umask(previous);
    EXPECT_EQ(modeOf(folder.path()), 0700u);
    EXPECT_EQ(modeOf(folder.path() + "/groups"), 0700u);
    EXPECT_EQ(modeOf(group), 0700u);
    EXPECT_EQ(modeOf(group + "/settings.json"), 0600u);
    EXPECT_EQ(modeOf(group + "/settings.lock"), 0600u);
    // The full listing also shows that the write leaves no temporary file behind. The lock file
    // stays beside the settings.
    EXPECT_EQ(everythingUnder(folder.path()),
              (std::vector<std::string>{folder.path() + "/groups", group, group + "/settings.json",
                                        group + "/settings.lock"}));
}

TEST_F(FileSharedSettingsTest, AGroupFolderThatIsALinkIsRefused) {
    test::TempFolder elsewhere;
    ASSERT_TRUE(fs::create_directory(folder.path() + "/groups"));
    // Only the last step of the path is a link, and it leads to a real, writable folder. Following
    // it would work without any error, so the test has to look for traces in `elsewhere`.
    fs::create_directory_symlink(elsewhere.path(), group);
    SharedSettingsPtr store = open("group.com.example.test");
    EXPECT_TRUE(store->setValue(1, "port"));  // kept in memory only
    // The write reports success even though nothing is shared, so this reason is how a caller can
    // tell the two apart.
    EXPECT_TRUE(store->unsharedReason().has_value());
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));
    EXPECT_TRUE(open("group.com.example.test")->objectForKey("port").isNull());
}

TEST_F(FileSharedSettingsTest, AValueTooDeepForTheFileIsRefusedAndTheStoreStaysReadable) {
    SharedSettingsPtr store = open("group.com.example.test");
    store->setValue("127.0.0.1", "host");
    // Wraps the number in 100 arrays, which is refused, while the 40 below are taken, so the limit
    // on a value's nesting lies between them. The refusal must come before the file is touched: a
    // text nested too deep to parse would cost the store its other values, such as `host`.
    Value deep = 1;
    for (int i = 0; i < 100; ++i) deep = Value::Array{deep};
    EXPECT_FALSE(store->setValue(deep, "deep"));
    EXPECT_TRUE(store->objectForKey("deep").isNull());
    EXPECT_EQ(store->objectForKey("host"), Value("127.0.0.1"));

    Value fits = 1;
    for (int i = 0; i < 40; ++i) fits = Value::Array{fits};
    EXPECT_TRUE(store->setValue(fits, "fits"));
    // Read through a fresh store, so the value has to come back from the file and not from the
    // writer's memory.
    EXPECT_EQ(open("group.com.example.test")->objectForKey("fits"), fits);
}

TEST_F(FileSharedSettingsTest, TheFileIsOneWholeJsonTextAfterEveryChange) {
    SharedSettingsPtr store = open("group.com.example.test");
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(store->setValue(i, "port"));
        // Read after each write and without the store's lock, as an outside reader would. A file
        // cut short, or one with remains of a longer text behind it, would not parse as one
        // dictionary.
        std::string text = textOf(group + "/settings.json");
        std::optional<Value> root = parseJson(text);
        ASSERT_TRUE(root && root->isDictionary()) << text;
    }
    EXPECT_FALSE(fs::exists(group + "/settings.json.tmp"));
}

TEST_F(FileSharedSettingsTest, ABurstOfChangesIsObservedInOrderEndingWithTheLatest) {
    SharedSettingsPtr observed = open("group.com.example.test");
    SharedSettingsPtr writer = open("group.com.example.test");
    SettingsChangeRecorder recorder;
    auto id = observed->addObserver("port", recorder.handler());
    constexpr int kChanges = 150;  // more than the file's journal holds
    for (int i = 0; i < kChanges; ++i) writer->setValue(i, "port");
    // Waits for the last value, 149, and not for 150 calls: once the journal has dropped entries,
    // an observer may miss values in between.
    ASSERT_TRUE(test::eventually([&] {
        auto values = recorder.values();
        return !values.empty() && values.back() == Value(kChanges - 1);
    }));
    observed->removeObserver(id);
    // Starts below the first value, 0. Each value must then be greater than the one before, which
    // allows gaps but neither a repeat nor a step back.
    std::int64_t last = -1;
    for (const Value& value : recorder.values()) {
        EXPECT_GT(value.integerValue(), last);
        last = value.integerValue();
    }
}

TEST_F(FileSharedSettingsTest, AHandlerThatThrowsIsLoggedAndTheOthersStillHearEveryChange) {
    SharedSettingsPtr observed = open("group.com.example.test");
    SharedSettingsPtr writer = open("group.com.example.test");
    std::atomic<int> thrown{0};
    // Registered before the recorder on the same key, so the test covers a throw that could keep a
    // later handler from being called.
    auto throwing = observed->addObserver("port", [&](const std::string&, const Value&) {
        ++thrown;
        throw std::runtime_error("handler");
    });
    SettingsChangeRecorder recorder;
    auto id = observed->addObserver("port", recorder.handler());
    writer->setValue(1, "port");
    ASSERT_TRUE(test::eventually([&] { return !recorder.values().empty(); }));
    // Written only once the first change was heard, so this one arrives after a handler has
    // already thrown. Observation that ended with the first throw would fail the wait below.
    writer->setValue(2, "port");
    ASSERT_TRUE(test::eventually([&] { return recorder.values().size() == 2; }));
    EXPECT_EQ(recorder.values(), (std::vector<Value>{Value(1), Value(2)}));
    EXPECT_EQ(thrown.load(), 2);
    // Waited for, since the line may be logged a moment after the handler has thrown and been
    // counted.
    EXPECT_TRUE(test::eventually(
        [&] { return log->count("ky.settings.file: a task threw and was dropped: handler") == 2; }));
    observed->removeObserver(throwing);
    observed->removeObserver(id);
}

TEST_F(FileSharedSettingsTest, AStoreReplacedWholeIsReportedKeyByKeyWithItsLatestValues) {
    SharedSettingsPtr store = open("group.com.example.test");
    store->setValue(1, "port");
    store->setValue("127.0.0.1", "host");
    // The observers join after both writes, so they must not hear port 1 or the first host, only
    // what the replacement changes.
    SettingsChangeRecorder ports, hosts;
    auto portId = store->addObserver("port", ports.handler());
    auto hostId = store->addObserver("host", hosts.handler());
    // Another store put in its place (restored from elsewhere, say), whose changes this one never saw.
    {
        std::ofstream out(group + "/replacement");
        out << R"({"format":1,"id":"elsewhere","seq":3,"values":{"port":2},"changes":[]})";
    }
    // The rename puts the finished text in place in one step, so the store cannot see it half
    // written. The new id and empty journal offer no list of changes, so the values themselves
    // must be compared: port went from 1 to 2 and is heard as 2, while host is absent and is heard
    // as null.
    ASSERT_EQ(std::rename((group + "/replacement").c_str(), (group + "/settings.json").c_str()), 0);
    ASSERT_TRUE(ports.waitForCount(1));
    ASSERT_TRUE(hosts.waitForCount(1));
    EXPECT_EQ(ports.values(), (std::vector<Value>{2}));
    EXPECT_EQ(hosts.values(), (std::vector<Value>{Value()}));
    store->setValue(3, "port");  // and it goes on from the new store
    ASSERT_TRUE(ports.waitForCount(2));
    EXPECT_EQ(ports.values().back(), Value(3));
    store->removeObserver(portId);
    store->removeObserver(hostId);
}

TEST_F(FileSharedSettingsTest, AFileTooLargeOrNotAStoreReadsAsEmptyIsLoggedOnceAndTheNextWriteReplacesIt) {
    // A whole store with a key the reader does not know, padded to `bytes`.
    auto storeOf = [](std::size_t bytes) {
        const std::string head =
            R"({"format":1,"id":"old","seq":1,"values":{"host":"127.0.0.1"},"changes":[],"pad":")";
        const std::string tail = "\"}";
        return head + std::string(bytes - head.size() - tail.size(), 'x') + tail;
    };
    const std::string tooLarge = "Shared settings file " + file +
                                 " is larger than 65536 bytes; it reads as empty until a write replaces it";
    const std::string notAStore = "Shared settings file " + file +
                                  " is not a settings store; it reads as empty until a write replaces it";
    struct Case {
        const char* what;
        std::string text;
        std::optional<std::string> logged;  // nothing for a file taken as it is
    };
    const Case cases[] = {
        {"100 MB of a valid store", storeOf(100'000'000), tooLarge},
        {"exactly the bound", storeOf(kMaxSettingsFileBytes), std::nullopt},
        {"one byte over the bound", storeOf(kMaxSettingsFileBytes + 1), tooLarge},
        {"garbage", std::string(1, '\0') + "\xff{\"format\":1,\"values\":" + std::string(3000, '\x80'),
         notAStore},
    };
    // The cases write the file with a plain stream, which creates no folders.
    ASSERT_TRUE(open("group.com.example.test")->setValue(0, "port"));  // makes the folder
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        log->clear();
        std::ofstream(file, std::ios::binary | std::ios::trunc) << c.text;
        ASSERT_EQ(fs::file_size(file), c.text.size());
        // A refused file reads as empty, so its host is null, although the oversized texts do hold
        // one. The store of exactly 65536 bytes is taken whole.
        const Value host = c.logged ? Value() : Value("127.0.0.1");

        // A handshake: an observation, a few reads and a write, on a fresh store.
        SharedSettingsPtr store = open("group.com.example.test");
        SettingsChangeRecorder ports;
        // The budget below is 6 * 65537 = 393222 bytes. The extra byte in each read is what tells
        // a file over the bound from one exactly at it. One full read of the 100 MB file would
        // overrun the budget many times.
        std::uint64_t before = bytesReadSoFar();
        auto id = store->addObserver("port", ports.handler());
        for (int i = 0; i < 3; ++i) EXPECT_EQ(store->objectForKey("host"), host);
        EXPECT_TRUE(store->setValue(1, "port"));
        // Five reads of the bound at most (the watch's first and the write's among them) and the watch's
        // read of the small new file, whatever the file held.
        EXPECT_LT(bytesReadSoFar() - before, 6 * (kMaxSettingsFileBytes + 1));

        // Counts lines by their common start, and the check below counts the exact text. Together
        // they show one line in all, and that it is the right one, despite repeated reads.
        EXPECT_EQ(linesContaining(*log, "Shared settings file"), c.logged ? 1u : 0u);
        if (c.logged) {
            EXPECT_EQ(log->count(*c.logged), 1u);
        }
        // Holds for the valid store too: the write keeps its host but drops the unknown pad, so
        // the file shrinks from 65536 bytes to a small one.
        EXPECT_LT(fs::file_size(file), 256u) << "the next write did not replace the file whole";
        SharedSettingsPtr fresh = open("group.com.example.test");
        EXPECT_EQ(fresh->objectForKey("port"), Value(1));
        EXPECT_EQ(fresh->objectForKey("host"), host);
        ASSERT_TRUE(ports.waitForCount(1));
        EXPECT_EQ(ports.values(), (std::vector<Value>{1}));
        store->removeObserver(id);
    }
}

TEST_F(FileSharedSettingsTest, AWriteDropsTheOldestChangesToFitTheFileAndRefusesValuesThatCannotFit) {
    SharedSettingsPtr store = open("group.com.example.test");
    SharedSettingsPtr observed = open("group.com.example.test");
    SettingsChangeRecorder frames, large;
    auto framesId = observed->addObserver("frame", frames.handler());
    auto largeId = observed->addObserver("large", large.handler());

    constexpr int kFrames = 40;  // their journal would take some 160 KiB
    // Each frame carries 4096 bytes of padding, and 16 * 4096 is already 65536, so fewer than
    // sixteen copies can be in the file at once. Every write must still succeed, with the journal
    // giving way and not the value.
    for (int i = 0; i < kFrames; ++i) {
        Value frame(Value::Dictionary{});
        frame.set("i", i);
        frame.set("pad", std::string(4096, 'p'));
        ASSERT_TRUE(store->setValue(frame, "frame"));
        ASSERT_LE(fs::file_size(file), kMaxSettingsFileBytes);
    }
    std::optional<SettingsVersion> version = parseSettingsVersion(textOf(file));
    ASSERT_TRUE(version.has_value());
    EXPECT_GT(version->changes.size(), 1u);
    EXPECT_LT(version->changes.size(), static_cast<std::size_t>(kFrames));
    // The newest change is the one that must survive. Numbers start at 1 with the first write, so
    // the fortieth has 40, while the value it carries has i = 39.
    EXPECT_EQ(settingsChangeAt(version->changes.back()).seq, kFrames);
    ASSERT_TRUE(test::eventually([&] { return lastHeard(frames)["i"] == Value(kFrames - 1); }));

    // Too large alone, and too large beside the frame: refused, the file as it was.
    const std::string kept = textOf(file);
    // 65536 - 1024 = 64512 bytes. With the frame's 4096 that makes 68608, over the bound, while
    // alone it leaves 1024 bytes for the rest of the file.
    const std::string nearlyTheBound(kMaxSettingsFileBytes - 1024, 'y');
    EXPECT_FALSE(store->setValue(std::string(kMaxSettingsFileBytes, 'x'), "huge"));
    EXPECT_FALSE(store->setValue(nearlyTheBound, "large"));
    // Compares every byte, so a refused write may not even advance the sequence number or drop a
    // journal entry.
    EXPECT_EQ(textOf(file), kept);
    EXPECT_TRUE(store->objectForKey("huge").isNull());
    EXPECT_EQ(
        log->count("Shared settings refused the value for huge: the values would take more than 65536 bytes"),
        1u);
    EXPECT_EQ(log->count(
                  "Shared settings refused the value for large: the values would take more than 65536 bytes"),
              1u);

    // Alone it fits, though its own journal entry does not: observers still hear it.
    const std::size_t before = frames.count();
    EXPECT_TRUE(store->removeObjectForKey("frame"));
    EXPECT_TRUE(store->setValue(nearlyTheBound, "large"));
    EXPECT_LE(fs::file_size(file), kMaxSettingsFileBytes);
    EXPECT_EQ(open("group.com.example.test")->objectForKey("large"), Value(nearlyTheBound));
    ASSERT_TRUE(large.waitForCount(1));
    // Heard once only: the refused attempt with the same value was never reported.
    EXPECT_EQ(large.values(), (std::vector<Value>{nearlyTheBound}));
    ASSERT_TRUE(test::eventually([&] { return frames.count() == before + 1 && lastHeard(frames).isNull(); }));
    observed->removeObserver(framesId);
    observed->removeObserver(largeId);
}

TEST_F(FileSharedSettingsTest, AFolderThatGoesIsMadeAgainByTheNextWriteAndObserversHearOn) {
    const std::string base = folder.path();
    struct Case {
        const char* what;
        std::function<void()> go;
        bool observedBefore;  // the observation began before the folder went
    };
    // A removed folder is gone, but a moved one lives on under another name, where an open
    // descriptor or watch still follows it. Only looking the path up again shows that case.
    const Case cases[] = {
        {"the base removed", [&] { fs::remove_all(base); }, true},
        {"the group's folder removed", [&] { fs::remove_all(group); }, true},
        {"the group's folder moved away", [&] { fs::rename(group, base + "/moved"); }, true},
        {"the base removed before any observation", [&] { fs::remove_all(base); }, false},
    };
    // Grows through all the cases, so a value left from an earlier case or from before the folder
    // went cannot pass for the one awaited.
    int port = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        log->clear();
        SharedSettingsPtr writer = open("group.com.example.test");
        SharedSettingsPtr observed = open("group.com.example.test");
        ASSERT_TRUE(writer->setValue(++port, "port"));
        SettingsChangeRecorder ports;
        SharedSettings::ObservationId id = 0;
        if (c.observedBefore) {
            id = observed->addObserver("port", ports.handler());
            // Hearing this write proves that the observation is running before the folder goes.
            ASSERT_TRUE(writer->setValue(++port, "port"));
            ASSERT_TRUE(ports.waitForCount(1));
        }

        c.go();
        // The stores must not answer from memory once the file is gone, or a reader would go on
        // seeing values that are no longer shared.
        EXPECT_TRUE(observed->objectForKey("port").isNull());
        // Here the observation begins while there is no folder to watch, and it must still hear
        // the write that makes one.
        if (!c.observedBefore) id = observed->addObserver("port", ports.handler());
        ASSERT_TRUE(writer->setValue(++port, "port"));
        EXPECT_EQ(log->count("Shared settings folder " + group + " was removed; made again"), 1u);
        for (const std::string& made : {base, base + "/groups", group})
            EXPECT_EQ(modeOf(made), 0700u) << made;
        EXPECT_EQ(observed->objectForKey("port"), Value(port));
        // Checks the latest value and not the number of calls, so a null reported for the folder's
        // going does not upset it.
        ASSERT_TRUE(test::eventually([&] { return lastHeard(ports) == Value(port); }))
            << "the observer did not hear the write that made the folder again";
        ASSERT_TRUE(observed->setValue(++port, "port"));  // the store it observes goes on
        ASSERT_TRUE(test::eventually([&] { return lastHeard(ports) == Value(port); }));
        if (c.observedBefore) {
            EXPECT_EQ(log->count("Shared settings folder " + group +
                                 " went; its changes are heard again once it is made anew"),
                      1u);
        }
        observed->removeObserver(id);
    }
}

}  // namespace
}  // namespace ky
