#include "RURedOvarazEda.h"

#include "KYVersion.h"

const double RURedOvarazEdaVersionNumber = 2.0;
const unsigned char RURedOvarazEdaVersionString[] = KY_VERSION_STRING;
