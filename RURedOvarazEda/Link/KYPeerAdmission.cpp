#include "RURedOvarazEda/Link/KYPeerAdmission.h"

#include "RURedOvarazEda/Core/KYJson.h"
#include "RURedOvarazEda/Link/KYPeerToken.h"
#include "RURedOvarazEda/Link/KYScreenShareKeys.h"

namespace ky {

const char* describe(PeerVerdict verdict) {
    switch (verdict) {
        case PeerVerdict::Admitted:
            return "admitted";
        case PeerVerdict::NotAHeader:
            return "not a header";
        case PeerVerdict::MissingToken:
            return "header without token";
        case PeerVerdict::WrongToken:
            return "wrong token";
    }
    return "unknown";
}

PeerVerdict checkHeader(const Value& header, const PeerAdmission& admission) {
    const Value* token = header.find(KYScreenShareTokenKey);
    if (!token) return admission.acceptMissingToken ? PeerVerdict::Admitted : PeerVerdict::MissingToken;
    if (token->isString() && peerTokenMatches(admission.token, token->stringValue()))
        return PeerVerdict::Admitted;
    return PeerVerdict::WrongToken;
}

PeerVerdict checkFirstLine(std::string_view line, const PeerAdmission& admission, Value* parsed) {
    constexpr std::string_view kCRLF = "\r\n";
    if (line.size() < kCRLF.size() || line.substr(line.size() - kCRLF.size()) != kCRLF)
        return PeerVerdict::NotAHeader;
    const std::optional<Value> header = parseJson(line.substr(0, line.size() - kCRLF.size()), nullptr);
    if (!header || !header->isDictionary()) return PeerVerdict::NotAHeader;
    if (parsed) *parsed = *header;
    const PeerVerdict verdict = checkHeader(*header, admission);
    if (verdict != PeerVerdict::Admitted || header->find(KYScreenShareTokenKey)) return verdict;
    const Value* size = header->find(KYScreenShareMediaFrameDataSizeKey);
    return size && size->holdsInteger() ? PeerVerdict::Admitted : PeerVerdict::NotAHeader;
}

}  // namespace ky
