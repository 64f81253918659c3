#pragma once
// ky::expectOnQueue: the check behind a rule that an operation runs on one serial queue only. Off its
// queue it is fatal in debug and sanitizer builds, where tests run, so a broken rule fails a test; in a
// release build it logs one line each time and the operation goes on as before.

#include "RURedOvarazEda/Platform/KYSerialQueue.h"

namespace ky {

/// Checks that the caller runs on `queue`; with no queue (not made yet, or gone) there is no rule to
/// break. `operation` names the caller in the log line.
void expectOnQueue(const SerialQueue* queue, const char* operation);

/// Whether a broken rule ends the process (debug and sanitizer builds).
bool queueChecksAreFatal();

}  // namespace ky
