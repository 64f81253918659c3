#pragma once
// A test fixture that installs every in-process fake for the length of one test.

#include <gtest/gtest.h>

#include <memory>

#include "Support/FakePlatform.h"
#include "Support/ManualSerialQueue.h"
#include "Support/MemorySettings.h"
#include "Support/ScriptedSocket.h"
#include "Support/SyncNotificationCenter.h"

namespace ky::test {

class FakePlatformFixture : public ::testing::Test {
protected:
    FakePlatformFixture();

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
    ScopedPlatform platform;
};

}  // namespace ky::test
