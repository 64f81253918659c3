#include "RURedOvarazEda/Platform/KYAsyncSocket.h"

namespace ky {

const Data& CRLFData() {
    // Never destroyed: socket callbacks still running on their queues while the process exits use it.
    static const Data* const crlf = new Data(Data::copy("\r\n", 2));
    return *crlf;
}

Error peerCheckError(std::optional<std::int64_t> peerUid) {
    if (!peerUid)
        return Error::withDescription(kPeerCheckErrorDomain, PeerCheckError::OwnerUnknown,
                                      "The owner of the peer's socket could not be found");
    Error error = Error::withDescription(
        kPeerCheckErrorDomain, PeerCheckError::OtherUser,
        "The peer's socket belongs to another user (uid " + std::to_string(*peerUid) + ")");
    error.userInfo.set(kPeerUidKey, *peerUid);
    return error;
}

}  // namespace ky
