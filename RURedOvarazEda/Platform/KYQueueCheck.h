#pragma once
// ky::expectOnQueue: the check behind a rule that an operation runs on one serial queue only. Off its
// queue it is fatal in debug and sanitizer builds, where tests run, so a broken rule fails a test; in a
// release build it logs one line each time and the operation goes on as before. ky::QueueRole makes the
// same rule one that clang's -Wthread-safety checks at build time.

#include "RURedOvarazEda/Core/KYMutex.h"
#include "RURedOvarazEda/KYExport.h"
#include "RURedOvarazEda/Platform/KYSerialQueue.h"

namespace ky {

/// Checks that the caller runs on `queue`; with no queue (not made yet, or gone) there is no rule to
/// break. `operation` names the caller in the log line.
KY_EXPORT void expectOnQueue(const SerialQueue* queue, const char* operation);

/// A serial queue's own fields as a capability: a field that only operations on one queue touch is
/// KY_GUARDED_BY the role, and each such operation (a method, or a closure the queue runs) begins with
/// runsOn, which checks the queue at run time as expectOnQueue does and tells the analysis the role is
/// held for the rest of it. Touching the field anywhere else fails a clang build.
class KY_CAPABILITY("serial queue") QueueRole {
public:
    void runsOn(const SerialQueue* queue, const char* operation) const KY_ASSERT_CAPABILITY(this) {
        expectOnQueue(queue, operation);
    }
};

/// Whether a broken rule ends the process (debug and sanitizer builds).
KY_EXPORT bool queueChecksAreFatal();

}  // namespace ky
