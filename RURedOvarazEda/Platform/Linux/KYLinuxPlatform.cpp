#include "Platform/Linux/KYLinuxPlatform.h"

#include "Platform/Linux/KYBundleLocalization.h"
#include "Platform/Linux/KYMonotonicClock.h"
#include "Platform/Linux/KYProcStatmMemory.h"
#include "Platform/Linux/KYStderrLogSink.h"
#include "Platform/Linux/KYThreadSerialQueue.h"

namespace ky {

namespace {
// Linux has no iOS version gate: the system counts as 11.0 or later.
class LinuxSystemVersion final : public SystemVersion {
  public:
    bool isIOS11OrLater() override { return true; }
};
}  // namespace

Platform makeLinuxPlatform() {
    Platform p;
    p.logSink = std::make_shared<StderrLogSink>();
    p.mediaClock = std::make_shared<MonotonicClock>();
    p.processMemory = std::make_shared<ProcStatmMemory>();
    p.systemVersion = std::make_shared<LinuxSystemVersion>();
    p.localizer = std::make_shared<BundleLocalization>();
    p.queueMaker = [](const std::string& label) -> SerialQueuePtr { return ThreadSerialQueue::make(label); };
    return p;
}

}  // namespace ky
