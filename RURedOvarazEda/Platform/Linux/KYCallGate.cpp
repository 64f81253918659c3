#include "RURedOvarazEda/Platform/Linux/KYCallGate.h"

namespace ky {

void CallGate::waitOut(const std::function<bool(Id)>& removed) {
    if (calling_ != 0 && caller_ == std::this_thread::get_id()) return;
    while (calling_ != 0 && removed(calling_)) done_.wait(mutex);
}

}  // namespace ky
