/*
 * Repeats a connection attempt with a pause after each failure but the last, so giving up costs
 * two pauses, 200 ms.
 */
#include "common/DisplayRetry.h"

#include "common/Pacer.h"

namespace ky::demo {

namespace {

constexpr int kTries = 3;
constexpr std::int64_t kPauseNs = 100'000'000;

}  // namespace

bool connectWithRetries(const std::function<bool()>& connect) {
    for (int attempt = 1;; ++attempt) {
        if (connect()) return true;
        if (attempt == kTries) return false;
        Pacer::sleepUntil(Pacer::nowNanoseconds() + kPauseNs);
    }
}

}  // namespace ky::demo
