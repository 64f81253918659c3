#pragma once
// The one place that wires the real Linux adapters into a ky::Platform.

#include <string>

#include "RURedOvarazEda/KYExport.h"
#include "RURedOvarazEda/Platform/KYPlatform.h"

namespace ky {

/// The real adapters, their files under the user's runtime folder (UserRuntimeFolder::defaultPath).
KY_EXPORT Platform makeLinuxPlatform();

/// The same with the notification endpoints and the app groups' settings under `runtimeFolder`, which
/// is made private (0700) when first needed, its missing parents with it. Processes that pass the same
/// folder reach each other.
KY_EXPORT Platform makeLinuxPlatform(const std::string& runtimeFolder);

}  // namespace ky
