#pragma once
// Every in-process fake of the platform's services, and a fixture that installs them for one test.

#include <gtest/gtest.h>

#include <memory>

#include "Support/FakePlatform.h"
#include "Support/ManualSerialQueue.h"
#include "Support/MemorySettings.h"
#include "Support/ScriptedSocket.h"
#include "Support/SyncNotificationCenter.h"

namespace ky::test {

/// One set of fakes. Several sets live side by side, each the platform of the objects made with it.
struct FakeServices {
    /// Puts every fake into `platform`.
    void install(Platform& platform);
    /// A platform of these fakes alone, for an object made with it.
    PlatformPtr platform();

    std::shared_ptr<RecordingLog> log = std::make_shared<RecordingLog>();
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<FixedMemory> memory = std::make_shared<FixedMemory>();
    std::shared_ptr<FixedSystemVersion> systemVersion = std::make_shared<FixedSystemVersion>();
    std::shared_ptr<TableLocalization> localization = std::make_shared<TableLocalization>();
    std::shared_ptr<SyncNotificationCenter> notifications = std::make_shared<SyncNotificationCenter>();
    MemorySettingsGroup settings;
    ScriptedSocketFactory sockets;
    /// Every queue the code under test made, by creation order.
    std::vector<std::shared_ptr<ManualSerialQueue>> queues;
};

class FakePlatformFixture : public ::testing::Test, public FakeServices {
protected:
    FakePlatformFixture();

    ScopedPlatform platform;
};

}  // namespace ky::test
