#pragma once
// ky::runAtBoundary: where a library thread runs one unit of work (a queued task, an asio handler, one
// notification received, one settings change read), an exception the work lets out is logged with one
// line and that unit dropped, and the thread goes on with the next: no exception ends the process from
// a library thread.

#include <exception>
#include <string_view>

#include "RURedOvarazEda/Platform/KYLog.h"

namespace ky {

/// Runs `work`; true when it returned, false when it threw (logged with `thread`, the thread's name).
template <typename Work>
bool runAtBoundary(std::string_view thread, Work&& work) noexcept {
    try {
        work();
        return true;
    } catch (const std::exception& e) {
        KYLog("%@: a task threw and was dropped: %s", thread, e.what());
    } catch (...) {
        KYLog("%@: a task threw and was dropped", thread);
    }
    return false;
}

}  // namespace ky
