// The shared settings' contract, run against the in-memory fake and the real file store alike.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <thread>

#include "RURedOvarazEda/Platform/Linux/KYLinuxPlatform.h"
#include "Support/Eventually.h"
#include "Support/MemorySettings.h"
#include "Support/SettingsChangeRecorder.h"
#include "Support/TempFolder.h"

namespace ky {
namespace {

using test::SettingsChangeRecorder;
using namespace std::chrono_literals;

// Runs one set of tests over each backend listed at the bottom, so a fake and the file store must
// give the same answers. `make` turns a test's folder into an opener, and the opener turns a group
// name, or none, into a store handle. Tests open a group a second time to see whether a write
// through one handle reaches another. Observed changes go into a recorder, and tests wait for the
// expected count before comparing, since delivery need not be over when setValue returns.
struct SettingsBackend {
    std::string name;
    std::function<Platform::SettingsOpener(const std::string& runtimeFolder)> make;
    /// Makes every write to the group's `store` fail from now on (or work again), as a full disk would.
    std::function<void(SharedSettings& store, const std::string& runtimeFolder, bool fail)> failWrites;
};

// GoogleTest finds this through the argument's namespace and uses it to show the parameter;
// without it a failure would print the struct's raw bytes.
void PrintTo(const SettingsBackend& backend, std::ostream* out) {
    *out << backend.name;
}

class SharedSettingsConformance : public ::testing::TestWithParam<SettingsBackend> {
protected:
    // The order of these three members matters: `make` needs the folder's path and `store` needs
    // `open`. Destruction runs the other way, so the store handle goes before its folder.
    test::TempFolder folder;
    Platform::SettingsOpener open = GetParam().make(folder.path());
    SharedSettingsPtr store = open("group.com.example.test");
};

// Starts from an explicit empty dictionary because a default Value is null, which setValue takes
// as a removal.
Value dictionaryOf(std::initializer_list<std::pair<const char*, Value>> entries) {
    Value out(Value::Dictionary{});
    for (const auto& [key, value] : entries) out.set(key, value);
    return out;
}

TEST_P(SharedSettingsConformance, KeepsValuesOfEveryKind) {
    // The integer limits would lose digits if they passed through a double. Data holding a zero
    // byte is given its length, as a C string would end there. The "$data" and "$$" dictionaries
    // must come back as dictionaries, so a store that marks bytes with such a key has to tell the
    // two apart.
    const Value values[] = {
        "127.0.0.1",
        "",
        "ünïcødé ✓",
        0,
        -1,
        INT64_MAX,
        INT64_MIN,
        0.5,
        -1.25e300,
        true,
        false,
        Value::Array{1, "two", Value::Array{}, Value()},
        Value::Dictionary{},
        Data::copy("\0\x01\xff\r\n", 5),
        Data::copy("a"),
        Data::copy("ab"),
        Data::copy("abc"),
        Data(),
        dictionaryOf({{"data", Data::copy("\x00\x10", 2)},
                      {"$data", "a string, not data"},
                      {"$$", 1},
                      {"nested", dictionaryOf({{"width", 1280}, {"orientation", 3.0}})}}),
        dictionaryOf({{"$data", "only key, still a string"}}),
    };
    // Everything is written, k0 to k19, before anything is read, so a write that damages an
    // earlier entry shows too.
    for (std::size_t i = 0; i < std::size(values); ++i)
        EXPECT_TRUE(store->setValue(values[i], "k" + std::to_string(i))) << values[i].description();
    SharedSettingsPtr other = open("group.com.example.test");
    for (std::size_t i = 0; i < std::size(values); ++i) {
        EXPECT_EQ(store->objectForKey("k" + std::to_string(i)), values[i]) << values[i].description();
        EXPECT_EQ(other->objectForKey("k" + std::to_string(i)), values[i]) << values[i].description();
    }
    EXPECT_TRUE(store->objectForKey("never set").isNull());
}

TEST_P(SharedSettingsConformance, ANullValueOrARemovalDeletesTheEntry) {
    EXPECT_TRUE(store->setValue("127.0.0.1", "host"));
    EXPECT_TRUE(store->setValue(8982, "port"));
    EXPECT_TRUE(store->setValue(Value(), "host"));
    EXPECT_TRUE(store->removeObjectForKey("port"));
    // Removing a key that was never there counts as success, not as a failed write.
    EXPECT_TRUE(store->removeObjectForKey("never set"));
    EXPECT_TRUE(store->objectForKey("host").isNull());
    EXPECT_TRUE(store->objectForKey("port").isNull());
    EXPECT_TRUE(store->setValue(1, "port"));
    EXPECT_EQ(store->objectForKey("port"), Value(1));
}

TEST_P(SharedSettingsConformance, OpensOfOneGroupShareItsValuesAndGroupsAreApart) {
    SharedSettingsPtr again = open("group.com.example.test");
    SharedSettingsPtr other = open("group.com.example.other");
    // All three handles are open before the first write, so one that only served values loaded at
    // opening would fail here.
    store->setValue("127.0.0.1", "host");
    EXPECT_EQ(again->objectForKey("host"), Value("127.0.0.1"));  // visible as soon as set returned
    EXPECT_TRUE(other->objectForKey("host").isNull());
    again->setValue(5000, "port");
    EXPECT_EQ(store->objectForKey("port"), Value(5000));
}

TEST_P(SharedSettingsConformance, NoNameGivesThisProcesssOwnStore) {
    SharedSettingsPtr own = open(std::nullopt);
    own->setValue(1, "port");
    EXPECT_EQ(open(std::nullopt)->objectForKey("port"), Value(1));
    EXPECT_TRUE(store->objectForKey("port").isNull());
    // The same key in both stores: the group's 2 must not replace the 1 in the process's own
    // store.
    store->setValue(2, "port");
    EXPECT_EQ(own->objectForKey("port"), Value(1));
}

TEST_P(SharedSettingsConformance, AnObservationGetsEachChangeOfItsKeyWithTheNewValueInOrder) {
    SettingsChangeRecorder recorder;
    auto id = store->addObserver("videoFrame", recorder.handler());
    // Neighbouring values differ, so the test does not depend on whether writing an equal value is
    // reported. The null in the list is a removal, which observers get as a change to null.
    const Value changes[] = {1, 2, "three", dictionaryOf({{"width", 640}}), Value(), 5};
    for (const Value& change : changes) {
        store->setValue(change, "videoFrame");
        store->setValue(change, "audioAppFrame");  // another key: not this observation's
    }
    ASSERT_TRUE(recorder.waitForCount(std::size(changes)));
    store->removeObserver(id);
    auto seen = recorder.changes();
    ASSERT_EQ(seen.size(), std::size(changes));
    for (std::size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].first, "videoFrame");
        EXPECT_EQ(seen[i].second, changes[i]);
    }
}

TEST_P(SharedSettingsConformance, ChangesThroughAnotherOpenOfTheGroupAreObserved) {
    SettingsChangeRecorder recorder;
    auto id = store->addObserver("videoFrame", recorder.handler());
    // This handle is gone by the end of the statement; its change must reach the observer all the
    // same.
    open("group.com.example.test")->setValue(dictionaryOf({{"width", 1280}}), "videoFrame");
    open("group.com.example.other")->setValue(1, "videoFrame");  // another group: not observed here
    ASSERT_TRUE(recorder.waitForCount(1));
    store->removeObserver(id);
    EXPECT_EQ(recorder.values(), (std::vector<Value>{dictionaryOf({{"width", 1280}})}));
}

TEST_P(SharedSettingsConformance, ARemovedObservationIsNotCalledAgain) {
    SettingsChangeRecorder removed, kept;
    auto removedId = store->addObserver("k", removed.handler());
    auto keptId = store->addObserver("sentinel", kept.handler());
    store->setValue(1, "k");
    ASSERT_TRUE(removed.waitForCount(1));
    store->removeObserver(removedId);
    store->setValue(2, "k");
    store->setValue(1, "sentinel");
    ASSERT_TRUE(kept.waitForCount(1));  // delivered after the change of "k" would have been
    EXPECT_EQ(removed.count(), 1u);
    store->removeObserver(keptId);
}

TEST_P(SharedSettingsConformance, RemovalWaitsForAHandlerAlreadyUnderWay) {
    SettingsChangeRecorder slow;
    std::atomic<bool> entered{false}, finished{false};
    slow.during = [&](const std::string&, const Value&) {
        entered = true;
        std::this_thread::sleep_for(200ms);
        finished = true;
    };
    auto id = store->addObserver("k", slow.handler());
    // The write has its own thread because a store may call handlers inside setValue; on the
    // test's thread the handler would then be over before removeObserver could overlap it.
    std::thread writer([&] { store->setValue(1, "k"); });
    ASSERT_TRUE(test::eventually([&] { return entered.load(); }));
    store->removeObserver(id);
    EXPECT_TRUE(finished) << "removeObserver returned while its handler was still running";
    writer.join();
}

TEST_P(SharedSettingsConformance, AHandlerMayUseTheStoreAndEndItsOwnObservation) {
    SettingsChangeRecorder first, echo;
    // Atomic because the handler may read it on another thread; it is assigned before the first
    // write to "k", so the handler finds the real id.
    std::atomic<SharedSettings::ObservationId> firstId{0};
    first.during = [&](const std::string& key, const Value& value) {
        EXPECT_EQ(store->objectForKey(key), value);
        store->setValue(value, "echo");
        // Here removal comes from inside the handler it would otherwise wait for, so it must
        // return without waiting or the handler would never end.
        store->removeObserver(firstId);
    };
    auto echoId = store->addObserver("echo", echo.handler());
    firstId = store->addObserver("k", first.handler());
    store->setValue("hello", "k");
    ASSERT_TRUE(echo.waitForCount(1));
    EXPECT_EQ(echo.values(), (std::vector<Value>{"hello"}));
    store->setValue("again", "k");
    // Written after "again", so once it arrives a surviving observation of "k" would have been
    // called a second time.
    store->setValue("sentinel", "echo");
    ASSERT_TRUE(echo.waitForCount(2));
    EXPECT_EQ(first.count(), 1u);
    store->removeObserver(echoId);
}

TEST_P(SharedSettingsConformance, AWriteThatFailsReturnsFalseAndLeavesTheStoreAsItWas) {
    ASSERT_TRUE(store->setValue("127.0.0.1", "host"));
    // Added after the first write, so only the later writes can reach it.
    SettingsChangeRecorder recorder;
    auto id = store->addObserver("host", recorder.handler());
    GetParam().failWrites(*store, folder.path(), true);
    EXPECT_FALSE(store->setValue("10.0.0.1", "host"));
    EXPECT_FALSE(store->removeObjectForKey("host"));
    // Catches a store that changes its value in memory before the write has succeeded.
    EXPECT_EQ(store->objectForKey("host"), Value("127.0.0.1"));
    GetParam().failWrites(*store, folder.path(), false);
    EXPECT_TRUE(store->setValue("10.0.0.2", "host"));
    ASSERT_TRUE(recorder.waitForCount(1));
    store->removeObserver(id);
    EXPECT_EQ(recorder.values(), (std::vector<Value>{"10.0.0.2"})) << "a failed write was reported";
    EXPECT_EQ(open("group.com.example.test")->objectForKey("host"), Value("10.0.0.2"));
}

INSTANTIATE_TEST_SUITE_P(
    Stores, SharedSettingsConformance,
    ::testing::Values(
        SettingsBackend{"MemoryFake",
                        [](const std::string&) {
                            // Made once per `make` call and shared by the opener's copies: opens
                            // within a test see the same values, while another test starts empty.
                            auto group = std::make_shared<test::MemorySettingsGroup>();
                            return [group](const std::optional<std::string>& name) -> SharedSettingsPtr {
                                return group->open(name);
                            };
                        },
                        [](SharedSettings& store, const std::string&, bool fail) {
                            // The cast is unchecked, so this entry may only be given stores from
                            // its own opener.
                            static_cast<test::MemorySettings&>(store).failWrites(fail);
                        }},
        SettingsBackend{
            "Files", [](const std::string& folder) { return makeLinuxPlatform(folder).settingsOpener; },
            // A folder where the new version is written first: no writer can make that file.
            [](SharedSettings&, const std::string& folder, bool fail) {
                // The path repeats the group name the fixture opens; the two must change together.
                // mkdir also needs the group's folder to exist by then.
                const std::string blocker = folder + "/groups/group.com.example.test/settings.json.tmp";
                ASSERT_EQ(fail ? mkdir(blocker.c_str(), 0700) : rmdir(blocker.c_str()), 0);
            }}),
    [](const ::testing::TestParamInfo<SettingsBackend>& p) { return p.param.name; });

}  // namespace
}  // namespace ky
