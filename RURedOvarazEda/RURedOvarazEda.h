#pragma once
// RURedOvarazEda: the screen-sharing bridge between a broadcaster process and its host app.
// Include this umbrella header, or the headers of the classes you use.

#include "Core/KYData.h"
#include "Core/KYError.h"
#include "Core/KYValue.h"
#include "Link/KYFrameMessage.h"
#include "Link/KYScreenShareKeys.h"
#include "Link/KYScreenShareNotifications.h"
#include "Platform/KYPlatform.h"
#include "Platform/KYSampleBuffer.h"

/// The library's version number: 2.0.
extern const double RURedOvarazEdaVersionNumber;
/// The build's version text.
extern const unsigned char RURedOvarazEdaVersionString[];
