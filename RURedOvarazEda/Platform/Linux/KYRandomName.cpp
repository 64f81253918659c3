/*
 * Prints two draws from std::random_device, each padded to eight hex digits, leaving the 17th
 * character for the terminator.
 */
#include "RURedOvarazEda/Platform/Linux/KYRandomName.h"

#include <cstdio>
#include <random>

namespace ky {

std::string randomNamePart() {
    std::random_device random;
    char text[17];
    std::snprintf(text, sizeof text, "%08x%08x", random(), random());
    return text;
}

}  // namespace ky
