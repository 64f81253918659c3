// What the real settings store adds to the shared contract: the one gate for app group names, private
// folders and files, and a file that stays whole and readable.

#include "RURedOvarazEda/Platform/Linux/KYFileSharedSettings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "RURedOvarazEda/Core/KYJson.h"
#include "RURedOvarazEda/Platform/Linux/KYLinuxPlatform.h"
#include "RURedOvarazEda/Platform/Linux/KYUserRuntimeFolder.h"
#include "Support/Eventually.h"
#include "Support/FakePlatform.h"
#include "Support/SettingsChangeRecorder.h"
#include "Support/TempFolder.h"

namespace ky {
namespace {

namespace fs = std::filesystem;
using test::SettingsChangeRecorder;

mode_t modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

std::vector<std::string> everythingUnder(const std::string& folder) {
    std::vector<std::string> paths;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) paths.push_back(entry.path());
    std::sort(paths.begin(), paths.end());
    return paths;
}

TEST(AppGroupFolderNameTest, TakesPlainNamesAsTheyAreAndRefusesEveryOther) {
    const std::string longest(128, 'a');
    for (std::string_view plain :
         {std::string_view("group.com.example.app"), std::string_view("a"), std::string_view("A-b_c.9"),
          std::string_view("9"), std::string_view(longest)})
        EXPECT_EQ(UserRuntimeFolder::appGroupFolderName(plain), std::string(plain)) << plain;

    const std::string tooLong(129, 'a');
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
    test::TempFolder folder;
    Platform::SettingsOpener open = makeLinuxPlatform(folder.path()).settingsOpener;
    std::string group = folder.path() + "/groups/group.com.example.test";
};

TEST_F(FileSharedSettingsTest, RefusedNamesReachNoFileAndShareNothing) {
    test::TempFolder outside;
    for (const std::string& name : {std::string("../escape"), std::string("a/b"), std::string(""),
                                    std::string(300, 'x'), std::string("ctl\x02")}) {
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
    ASSERT_EQ(chmod(folder.path().c_str(), 0755), 0);
    mode_t previous = umask(0777);  // would leave nobody, not even the user, any access
    open("group.com.example.test")->setValue(1, "port");
    umask(previous);
    EXPECT_EQ(modeOf(folder.path()), 0700u);
    EXPECT_EQ(modeOf(folder.path() + "/groups"), 0700u);
    EXPECT_EQ(modeOf(group), 0700u);
    EXPECT_EQ(modeOf(group + "/settings.json"), 0600u);
    EXPECT_EQ(modeOf(group + "/settings.lock"), 0600u);
    EXPECT_EQ(everythingUnder(folder.path()),
              (std::vector<std::string>{folder.path() + "/groups", group, group + "/settings.json",
                                        group + "/settings.lock"}));
}

TEST_F(FileSharedSettingsTest, AGroupFolderThatIsALinkIsRefused) {
    test::TempFolder elsewhere;
    ASSERT_TRUE(fs::create_directory(folder.path() + "/groups"));
    fs::create_directory_symlink(elsewhere.path(), group);
    SharedSettingsPtr store = open("group.com.example.test");
    EXPECT_TRUE(store->setValue(1, "port"));  // kept in memory only
    EXPECT_TRUE(store->unsharedReason().has_value());
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));
    EXPECT_TRUE(open("group.com.example.test")->objectForKey("port").isNull());
}

TEST_F(FileSharedSettingsTest, AValueTooDeepForTheFileIsRefusedAndTheStoreStaysReadable) {
    SharedSettingsPtr store = open("group.com.example.test");
    store->setValue("127.0.0.1", "host");
    Value deep = 1;
    for (int i = 0; i < 100; ++i) deep = Value::Array{deep};
    EXPECT_FALSE(store->setValue(deep, "deep"));
    EXPECT_TRUE(store->objectForKey("deep").isNull());
    EXPECT_EQ(store->objectForKey("host"), Value("127.0.0.1"));

    Value fits = 1;
    for (int i = 0; i < 40; ++i) fits = Value::Array{fits};
    EXPECT_TRUE(store->setValue(fits, "fits"));
    EXPECT_EQ(open("group.com.example.test")->objectForKey("fits"), fits);
}

TEST_F(FileSharedSettingsTest, TheFileIsOneWholeJsonTextAfterEveryChange) {
    SharedSettingsPtr store = open("group.com.example.test");
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(store->setValue(i, "port"));
        std::ifstream in(group + "/settings.json");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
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
    ASSERT_TRUE(test::eventually([&] {
        auto values = recorder.values();
        return !values.empty() && values.back() == Value(kChanges - 1);
    }));
    observed->removeObserver(id);
    std::int64_t last = -1;
    for (const Value& value : recorder.values()) {
        EXPECT_GT(value.integerValue(), last);
        last = value.integerValue();
    }
}

TEST_F(FileSharedSettingsTest, AHandlerThatThrowsIsLoggedAndTheOthersStillHearEveryChange) {
    ScopedPlatform platform;
    auto log = std::make_shared<test::RecordingLog>();
    platform->logSink = log;
    SharedSettingsPtr observed = open("group.com.example.test");
    SharedSettingsPtr writer = open("group.com.example.test");
    std::atomic<int> thrown{0};
    auto throwing = observed->addObserver("port", [&](const std::string&, const Value&) {
        ++thrown;
        throw std::runtime_error("handler");
    });
    SettingsChangeRecorder recorder;
    auto id = observed->addObserver("port", recorder.handler());
    writer->setValue(1, "port");
    ASSERT_TRUE(test::eventually([&] { return !recorder.values().empty(); }));
    writer->setValue(2, "port");
    ASSERT_TRUE(test::eventually([&] { return recorder.values().size() == 2; }));
    EXPECT_EQ(recorder.values(), (std::vector<Value>{Value(1), Value(2)}));
    EXPECT_EQ(thrown.load(), 2);
    EXPECT_TRUE(test::eventually(
        [&] { return log->count("ky.settings.file: a task threw and was dropped: handler") == 2; }));
    observed->removeObserver(throwing);
    observed->removeObserver(id);
}

TEST_F(FileSharedSettingsTest, AStoreReplacedWholeIsReportedKeyByKeyWithItsLatestValues) {
    SharedSettingsPtr store = open("group.com.example.test");
    store->setValue(1, "port");
    store->setValue("127.0.0.1", "host");
    SettingsChangeRecorder ports, hosts;
    auto portId = store->addObserver("port", ports.handler());
    auto hostId = store->addObserver("host", hosts.handler());
    // Another store put in its place (restored from elsewhere, say), whose changes this one never saw.
    {
        std::ofstream out(group + "/replacement");
        out << R"({"format":1,"id":"elsewhere","seq":3,"values":{"port":2},"changes":[]})";
    }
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

}  // namespace
}  // namespace ky
