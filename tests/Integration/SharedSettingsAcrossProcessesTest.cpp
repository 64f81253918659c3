// The app group's shared settings between two real processes: this test and SettingsPeer, both on one
// fresh runtime folder and group.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "RURedOvarazEda/Core/KYJson.h"
#include "RURedOvarazEda/Platform/Linux/KYLinuxPlatform.h"
#include "Support/Eventually.h"
#include "Support/PeerProcess.h"
#include "Support/SettingsChangeRecorder.h"
#include "Support/TempFolder.h"

namespace ky {
namespace {

using test::SettingsChangeRecorder;
using namespace std::chrono_literals;

constexpr const char* kGroup = "group.com.example.screenshare";

// The peer is started on the same folder and group as this process's own store, so the two share
// nothing but what the platform keeps there.
class SharedSettingsAcrossProcesses : public ::testing::Test {
protected:
    // A reply that never comes turns into the text "no reply", so a comparison fails with a
    // readable message instead of an empty optional.
    std::string peerSays(test::PeerProcess& p, const std::string& command) {
        return p.ask(command).value_or("no reply");
    }

    // The order of these members matters: the platform and the peer are built from the folder's
    // path, and destruction runs backwards, so the peer and the store go before the folder does.
    test::TempFolder folder;
    Platform platform = makeLinuxPlatform(folder.path());
    SharedSettingsPtr store = platform.openSharedSettings(std::string(kGroup));
    test::PeerProcess peer{"SettingsPeer", {folder.path(), kGroup}};
};

TEST_F(SharedSettingsAcrossProcesses, AValueSetInOneProcessIsThereInTheOtherOnceSetReturns) {
    // The peer answers only after its setValue has returned, so the read below needs no waiting.
    // It parses the value as JSON, hence the quotes around a string.
    ASSERT_EQ(peerSays(peer, "set host \"127.0.0.1\""), "ok");
    EXPECT_EQ(store->objectForKey("host"), Value("127.0.0.1"));
    store->setValue(54321, "port");
    EXPECT_EQ(peerSays(peer, "get port"), "54321");
    store->removeObjectForKey("host");
    EXPECT_EQ(peerSays(peer, "get host"), "null");
}

TEST_F(SharedSettingsAcrossProcesses, EachProcessObservesTheOthersChangesWithTheirNewValues) {
    SettingsChangeRecorder recorder;
    auto id = store->addObserver("videoFrame", recorder.handler());
    ASSERT_EQ(peerSays(peer, "set videoFrame {\"width\":1280,\"height\":720}"), "ok");
    ASSERT_TRUE(recorder.waitForCount(1));
    // The keys were sent width first and come back height first, so this compares the text toJson
    // gives, not the text the peer was sent.
    EXPECT_EQ(toJson(recorder.values()[0]), "{\"height\":720,\"width\":1280}");
    // The recorder is a local of this test and the store outlives it, so its observer goes first.
    store->removeObserver(id);

    ASSERT_EQ(peerSays(peer, "observe audioAppFrame"), "ok");
    Value first(Value::Dictionary{}), second(Value::Dictionary{});
    first.set("sampleRate", 44100);
    second.set("sampleRate", 48000);
    store->setValue(first, "audioAppFrame");
    store->setValue(second, "audioAppFrame");
    store->removeObjectForKey("audioAppFrame");
    // The three changes were made without a pause, yet each must be heard on its own and in order;
    // a removal is heard as null.
    EXPECT_EQ(peer.nextEvent(), "changed audioAppFrame {\"sampleRate\":44100}");
    EXPECT_EQ(peer.nextEvent(), "changed audioAppFrame {\"sampleRate\":48000}");
    EXPECT_EQ(peer.nextEvent(), "changed audioAppFrame null");
}

TEST_F(SharedSettingsAcrossProcesses, AfterTheWholeFolderIsRemovedASetFromEitherProcessIsHeardInBoth) {
    SettingsChangeRecorder recorder;
    auto id = store->addObserver("port", recorder.handler());
    ASSERT_EQ(peerSays(peer, "observe port"), "ok");
    // The other process's next change of "port", past the removal it may hear first (when it looks again
    // between a writer's making the folder and its write).
    auto peersNextChange = [&] {
        // After the folder is removed, the peer may report "changed port null" and then "changed
        // port 2". One null is skipped; a second one would be returned and fail the comparison.
        std::optional<std::string> heard = peer.nextEvent();
        if (heard == "changed port null") heard = peer.nextEvent();
        return heard.value_or("nothing heard");
    };
    // Only the newest value counts, as this process may hear the removal too. With nothing heard
    // yet it gives a null Value, which equals no round's port.
    auto lastHeardHere = [&] {
        auto values = recorder.values();
        return values.empty() ? Value() : values.back();
    };
    // Shows that observing works before any removal, and takes the event for 1 off the peer's
    // queue so that the rounds start with none pending.
    ASSERT_TRUE(store->setValue(1, "port"));
    ASSERT_EQ(peersNextChange(), "changed port 1");

    struct Round {
        bool setHere;  // else by the other process
        int port;
    };
    // Each round's port differs from the one before (1, then 2, then 3), so a value left from an
    // earlier step can't pass for the new one.
    for (const Round& round : {Round{true, 2}, Round{false, 3}}) {
        SCOPED_TRACE(round.setHere ? "set by this process" : "set by the other process");
        std::filesystem::remove_all(folder.path());
        if (round.setHere)
            ASSERT_TRUE(store->setValue(round.port, "port"));
        else
            ASSERT_EQ(peerSays(peer, "set port " + std::to_string(round.port)), "ok");
        EXPECT_EQ(store->objectForKey("port"), Value(round.port));
        EXPECT_EQ(peerSays(peer, "get port"), std::to_string(round.port));
        EXPECT_EQ(peersNextChange(), "changed port " + std::to_string(round.port));
        // Reading the store gives the new value at once, but the observer may be called later, so
        // this polls.
        EXPECT_TRUE(test::eventually([&] { return lastHeardHere() == Value(round.port); }));
    }
    store->removeObserver(id);
}

// What the broadcaster relies on: once the host's notification arrives, both values it wrote before
// posting are there to read.
struct Reader {
    SharedSettingsPtr store;
    std::mutex mutex;
    std::vector<std::pair<Value, Value>> seen;

    // Reads both settings inside the callback, so what is recorded is what could be read on
    // arrival, not what a later look would find. The observer pointer carries the Reader into this
    // static function.
    static void onHostDidStart(NotificationCenter&, void* observer, const std::string&, const void*,
                               const Value*) {
        auto* self = static_cast<Reader*>(observer);
        std::lock_guard lock(self->mutex);
        self->seen.emplace_back(self->store->objectForKey("host"), self->store->objectForKey("port"));
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return seen.size();
    }
};

TEST_F(SharedSettingsAcrossProcesses, ValuesWrittenBeforeANotificationAreReadWholeWhenItArrives) {
    Reader reader{store, {}, {}};
    const std::string notification = "com.example.rtc.kit.screenshare.notification.host_did_start";
    platform.notificationCenter->addObserver(&reader, &Reader::onHostDidStart, notification);
    constexpr int kRounds = 20;
    for (int round = 0; round < kRounds; ++round) {
        std::string host = "127.0.0." + std::to_string(round + 1);
        ASSERT_EQ(
            peerSays(peer, "publish " + host + " " + std::to_string(40000 + round) + " " + notification),
            "ok");
        // Waiting for this round's notification before the next publish keeps later values from
        // overwriting these before they are read. The lock below is taken only afterwards, since
        // count() locks the same non-recursive mutex.
        ASSERT_TRUE(test::eventually([&] { return reader.count() == static_cast<std::size_t>(round + 1); }));
        std::lock_guard lock(reader.mutex);
        EXPECT_EQ(reader.seen.back().first, Value(host));
        EXPECT_EQ(reader.seen.back().second, Value(40000 + round));
    }
    // The center was given a bare pointer to a local, so it is removed before the reader goes out
    // of scope.
    platform.notificationCenter->removeEveryObserver(&reader);
}

TEST_F(SharedSettingsAcrossProcesses, AWriterKilledMidWriteLeavesAWholeReadableStore) {
    // The fixed seed gives the same series of delays, each 0 to 39 ms, on every run; where in a
    // write the kill lands still varies.
    std::mt19937 random(7);
    for (int round = 0; round < 5; ++round) {
        // A key of its own for each round, so that the wait for progress can't be met by what an
        // earlier writer left.
        const std::string key = "progress." + std::to_string(round);
        // A separate process, because hammer never returns to reading commands and can only be
        // ended by a signal.
        test::PeerProcess writer("SettingsPeer", {folder.path(), kGroup});
        ASSERT_EQ(peerSays(writer, "hammer " + key), "started");
        // Killed well into its writing, at some instant of a write.
        ASSERT_TRUE(test::eventually([&] { return store->objectForKey(key)["i"].integerValue() > 0; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 40));
        writer.signal(SIGKILL);
        // Once the writer has been waited for, nothing more is written under this key, and the
        // checks below look at a settled store.
        ASSERT_TRUE(writer.wait());

        Value value = store->objectForKey(key);
        ASSERT_TRUE(value.isDictionary()) << value.description();
        std::int64_t i = value["i"].integerValue();
        EXPECT_GT(i, 0);
        // The padding must belong to the same version as i: for i = 28, 28 % 26 is 2, so 4096
        // times 'c'. A mix of two versions would not match.
        EXPECT_EQ(value["pad"].stringValue(), std::string(4096, static_cast<char>('a' + i % 26)));
        // The file is parsed directly as well, so the check does not rest only on what the store
        // object returns.
        std::ifstream in(folder.path() + "/groups/" + kGroup + "/settings.json");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_TRUE(parseJson(text).has_value());
        store->setValue(round, "after");  // the killed writer's lock went with it
        EXPECT_EQ(store->objectForKey("after"), Value(round));
    }
}

}  // namespace
}  // namespace ky
