/*
 * Points the platform's services at the fixture's own fakes, so that code run in a test reaches
 * them.
 */
#include "Support/FakePlatformFixture.h"

namespace ky::test {

FakePlatformFixture::FakePlatformFixture() {
    Platform& p = platform.platform();
    p.logSink = log;
    p.mediaClock = clock;
    p.processMemory = memory;
    p.systemVersion = systemVersion;
    p.localizer = localization;
    p.notificationCenter = notifications;
    p.settingsOpener = settings.opener();
    p.socketMaker = sockets.maker();
    // Each new queue is shared between the caller and the fixture's list, which lets the test run
    // its work by hand.
    p.queueMaker = [this](const std::string& label) -> SerialQueuePtr {
        auto q = std::make_shared<ManualSerialQueue>(label);
        queues.push_back(q);
        return q;
    };
}

}  // namespace ky::test
