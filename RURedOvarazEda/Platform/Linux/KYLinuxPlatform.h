#pragma once
// The one place that wires the real Linux adapters into a ky::Platform.

#include "Platform/KYPlatform.h"

namespace ky {

Platform makeLinuxPlatform();

}  // namespace ky
