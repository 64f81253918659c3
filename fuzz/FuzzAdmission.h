#pragma once
// For fuzz targets that check peers: the admission an input's first byte chooses (bit 0: a token is
// required, bit 1: headers without one pass).

#include <cstdint>

#include "RURedOvarazEda/Link/KYPeerAdmission.h"

namespace ky::fuzz {

inline PeerAdmission admissionFrom(std::uint8_t choice) {
    PeerAdmission admission;
    if (choice & 1) admission.token = "t0k3n";
    admission.acceptMissingToken = (choice & 2) != 0;
    return admission;
}

}  // namespace ky::fuzz
