#include "Platform/KYAsyncSocket.h"

namespace ky {

const Data& CRLFData() {
    static const Data crlf = Data::copy("\r\n", 2);
    return crlf;
}

}  // namespace ky
