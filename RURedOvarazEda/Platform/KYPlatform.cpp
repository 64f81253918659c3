#include "RURedOvarazEda/Platform/KYPlatform.h"

#include <atomic>

#include "RURedOvarazEda/Platform/Linux/KYLinuxPlatform.h"

namespace ky {

namespace {
std::atomic<ScopedPlatform*> g_installed{nullptr};

const PlatformPtr& linuxDefaultsShared() {
    // Never destroyed: library threads (a host's socket, an app's queues) may still use the services while
    // the process exits, after main has returned.
    static const auto* const defaults = new PlatformPtr(std::make_shared<Platform>(makeLinuxPlatform()));
    return *defaults;
}
}  // namespace

const Platform& Platform::linuxDefaults() {
    return *linuxDefaultsShared();
}

const Platform& Platform::current() {
    const ScopedPlatform* installed = g_installed.load(std::memory_order_acquire);
    return installed ? *installed->platform_ : linuxDefaults();
}

PlatformPtr Platform::shared() {
    const ScopedPlatform* installed = g_installed.load(std::memory_order_acquire);
    return installed ? installed->platform_ : linuxDefaultsShared();
}

ScopedPlatform::ScopedPlatform() : ScopedPlatform(Platform(Platform::current())) {}

ScopedPlatform::ScopedPlatform(Platform platform)
    : platform_(std::make_shared<Platform>(std::move(platform))),
      previous_(g_installed.exchange(this, std::memory_order_acq_rel)) {}

ScopedPlatform::~ScopedPlatform() {
    g_installed.store(previous_, std::memory_order_release);
}

}  // namespace ky
