#pragma once
// RURedOvarazEda: the screen-sharing bridge between a broadcaster process and its host app.
// Include this umbrella header, or the headers of the classes you use. The two entry points: the
// broadcaster's sample handler (the broadcast extension's side) and the host (the app's side).

#include "RURedOvarazEda/Broadcast/KYScreenShareSampleHandler.h"
#include "RURedOvarazEda/Core/KYData.h"
#include "RURedOvarazEda/Core/KYError.h"
#include "RURedOvarazEda/Core/KYValue.h"
#include "RURedOvarazEda/Host/KYScreenShareHost.h"
#include "RURedOvarazEda/KYExport.h"
#include "RURedOvarazEda/Link/KYFrameMessage.h"
#include "RURedOvarazEda/Link/KYScreenShareKeys.h"
#include "RURedOvarazEda/Link/KYScreenShareNotifications.h"
#include "RURedOvarazEda/Platform/KYPlatform.h"
#include "RURedOvarazEda/Platform/KYSampleBuffer.h"

/// The library's version number: 2.0.
KY_EXPORT extern const double RURedOvarazEdaVersionNumber;
/// The build's version text.
KY_EXPORT extern const unsigned char RURedOvarazEdaVersionString[];
