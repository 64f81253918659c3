#include "RURedOvarazEda/Platform/KYPlatform.h"

#include <atomic>

#include "RURedOvarazEda/Platform/Linux/KYLinuxPlatform.h"

namespace ky {

namespace {
std::atomic<const Platform*> g_installed{nullptr};
}

const Platform& Platform::linuxDefaults() {
    // Never destroyed: library threads (a host's socket, an app's queues) may still use the services while
    // the process exits, after main has returned.
    static const Platform* const defaults = new Platform(makeLinuxPlatform());
    return *defaults;
}

const Platform& Platform::current() {
    const Platform* installed = g_installed.load(std::memory_order_acquire);
    return installed ? *installed : linuxDefaults();
}

ScopedPlatform::ScopedPlatform() : ScopedPlatform(Platform(Platform::current())) {}

ScopedPlatform::ScopedPlatform(Platform platform)
    : platform_(std::make_unique<Platform>(std::move(platform))),
      previous_(g_installed.exchange(platform_.get(), std::memory_order_acq_rel)) {}

ScopedPlatform::~ScopedPlatform() {
    g_installed.store(previous_, std::memory_order_release);
}

}  // namespace ky
