// Returns from main while a library thread is still using the default platform, as an app does that
// leaves its host running to the end of the process. The exit must find the platform's services whole.

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "RURedOvarazEda/Platform/KYPlatform.h"

namespace {
std::atomic<bool> running{false};
// Never destroyed, like the library's own singletons: its thread runs on through the exit.
ky::SerialQueuePtr* queue = nullptr;

// Made before the platform, so gone after it: the exit lasts long enough for the thread to touch what
// the exit would have destroyed.
struct SlowExit {
    ~SlowExit() { std::this_thread::sleep_for(std::chrono::milliseconds(200)); }
} slowExit;
}  // namespace

int main() {
    queue = new ky::SerialQueuePtr(ky::Platform::current().makeSerialQueue("test.exit"));
    (*queue)->async([] {
        running = true;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
        while (std::chrono::steady_clock::now() < end) (void)ky::Platform::current().clock().now();
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!running && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    return running ? 0 : 1;
}
