/*
 * Points each service of a Platform at one set of fakes, so that a test holds the same log, clock
 * and queues as the code it drives.
 */
#include "Support/FakePlatformFixture.h"

namespace ky::test {

void FakeServices::install(Platform& p) {
    p.logSink = log;
    p.mediaClock = clock;
    p.processMemory = memory;
    p.systemVersion = systemVersion;
    p.localizer = localization;
    p.notificationCenter = notifications;
    p.settingsOpener = settings.opener();
    p.socketMaker = sockets.maker();
    // Logic tests run the TCP path alone; one of the shared-memory transport installs an
    // InProcessPacketNetwork.
    p.sharedMemory = nullptr;
    p.packetSocketMaker = nullptr;
    p.packetPathMaker = nullptr;
    // The lambda keeps a bare `this`, so the fakes must outlive the use of the platform's queue
    // maker.
    p.queueMaker = [this](const std::string& label) -> SerialQueuePtr {
        auto q = std::make_shared<ManualSerialQueue>(label);
        queues.push_back(q);
        return q;
    };
}

PlatformPtr FakeServices::platform() {
    auto made = std::make_shared<Platform>();
    install(*made);
    return made;
}

FakePlatformFixture::FakePlatformFixture() {
    install(platform.platform());
}

}  // namespace ky::test
