#pragma once
// The end of a program that runs the library. The library's threads (socket queues, the notification
// thread) go on until the process ends, and read the platform in use, the library's defaults among them:
// a static that returning from main would destroy while they still run. So once everything of the
// program's own is written and closed, it ends without running static destructors.

namespace ky::demo {

/// Flushes stdout and stderr and ends the process with `code`.
[[noreturn]] void endWithLibraryRunning(int code);

}  // namespace ky::demo
