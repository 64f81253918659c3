#pragma once
// Bounded waits for tests: nothing here ever waits longer than it is told.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

namespace ky::test {

using namespace std::chrono_literals;

/// How long a test waits for what must happen. A wait that succeeds ends as soon as it does, so this is
/// far beyond what the slowest run needs (a loaded 2-core machine, under a sanitizer, writing to a busy
/// disk); only a failing test waits it out.
inline constexpr std::chrono::milliseconds kPatience = 30s;

/// Polls `condition` until it holds or `limit` has passed; its last result.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = kPatience) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return condition();
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

/// For work whose length depends on the machine: waits until `done()` holds, as long as `progress()`
/// keeps changing; false once it has stood still for `stall`. Each step is a bounded wait, and the work
/// has only so many steps.
template <typename Done, typename Progress>
bool eventuallyWhileMoving(Done done, Progress progress, std::chrono::milliseconds stall = kPatience) {
    while (!done()) {
        auto seen = progress();
        if (!eventually([&] { return done() || progress() != seen; }, stall)) return false;
    }
    return true;
}

/// Runs `work` on a thread of its own and waits up to `limit` for it. Work that is still blocked then
/// can be neither finished nor abandoned safely, so the test program ends there, as failed.
template <typename Work>
void finishesWithin(std::chrono::milliseconds limit, Work work, const char* what) {
    auto done = std::async(std::launch::async, std::move(work));
    if (done.wait_for(limit) == std::future_status::ready) return done.get();
    std::fprintf(stderr, "%s did not finish within %lld ms\n", what, static_cast<long long>(limit.count()));
    std::_Exit(1);
}

}  // namespace ky::test
