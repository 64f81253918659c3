#include "RURedOvarazEda/Platform/KYAsyncSocket.h"

namespace ky {

const Data& CRLFData() {
    // Never destroyed: socket callbacks still running on their queues while the process exits use it.
    static const Data* const crlf = new Data(Data::copy("\r\n", 2));
    return *crlf;
}

}  // namespace ky
