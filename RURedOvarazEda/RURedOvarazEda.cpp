/*
 * Defines the library's two version constants from macros in KYVersion.h.
 */
#include "RURedOvarazEda/RURedOvarazEda.h"

#include "KYVersion.h"

const double RURedOvarazEdaVersionNumber = KY_VERSION_NUMBER;
const unsigned char RURedOvarazEdaVersionString[] = KY_VERSION_STRING;
