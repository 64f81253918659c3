/*
 * Keeps the stop request in two process-wide atomics: the handler and request() set the flag, and
 * requested() polls it.
 */
#include "common/StopSignal.h"

#include <signal.h>

#include <atomic>

namespace ky::demo {

namespace {
std::atomic<int> g_signal{0};
std::atomic<bool> g_requested{false};
// A handler can interrupt a thread at any point, so the atomics it touches must not take a lock.
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

void onSignal(int number) {
    // Stored before the flag, so a thread that sees a signal's request also finds its number.
    g_signal.store(number);
    g_requested.store(true);
}
}  // namespace

void StopSignal::install() {
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND;  // the second signal takes the default action
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

bool StopSignal::requested() {
    return g_requested.load();
}
int StopSignal::signalNumber() {
    return g_signal.load();
}
void StopSignal::request() {
    g_requested.store(true);
}

}  // namespace ky::demo
