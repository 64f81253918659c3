#pragma once
// ky::SystemVersion: the OS availability check. Any thread.

#include "RURedOvarazEda/KYExport.h"

namespace ky {

class KY_EXPORT SystemVersion {
public:
    virtual ~SystemVersion() = default;
    /// Whether the system counts as iOS 11.0 or later; systems without such a check always do.
    virtual bool isIOS11OrLater() = 0;
};

}  // namespace ky
