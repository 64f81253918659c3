/*
 * Lets a call pass when its queue is null or current; otherwise logs it, then aborts if assertions
 * or a sanitizer are enabled.
 */
#include "RURedOvarazEda/Platform/KYQueueCheck.h"

#include <cstdlib>

#include "RURedOvarazEda/Platform/KYLog.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KY_SANITIZED_BUILD 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// GCC announces sanitizers through these macros, Clang through __has_feature.
#define KY_SANITIZED_BUILD 1
#endif

namespace ky {

bool queueChecksAreFatal() {
#if !defined(NDEBUG) || defined(KY_SANITIZED_BUILD)
    return true;
#else
    return false;
#endif
}

void expectOnQueue(const SerialQueue* queue, const char* operation) {
    if (!queue || queue->isCurrent()) return;
    // Logged first, since abort does not return.
    KYLog("%s called off its queue %s", operation, queue->label().c_str());
    if (queueChecksAreFatal()) std::abort();
}

}  // namespace ky
