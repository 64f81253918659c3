/*
 * Implements the wait that keeps a removal from returning while the removed entry's call still
 * runs.
 */
#include "RURedOvarazEda/Platform/Linux/KYCallGate.h"

namespace ky {

void CallGate::waitOut(std::unique_lock<std::mutex>& lock, const std::function<bool(Id)>& removed) {
    // The calling thread would wait for itself here; caller_ outlives its call, so calling_ is
    // tested first.
    if (calling_ != 0 && caller_ == std::this_thread::get_id()) return;
    done_.wait(lock, [&] { return calling_ == 0 || !removed(calling_); });
}

}  // namespace ky
