/*
 * Judges a peer by its parsed header: checkFirstLine rejects a line with a parse problem, leaves
 * the token to checkHeader, then asks more of a header that passed without one.
 */
#include "RURedOvarazEda/Link/KYPeerAdmission.h"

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
    // A token that is not text is refused here even when missing ones are accepted. An empty
    // admission.token matches nothing, so then only a header without a token can pass.
    if (token->isString() && peerTokenMatches(admission.token, token->stringValue()))
        return PeerVerdict::Admitted;
    return PeerVerdict::WrongToken;
}

PeerVerdict checkFirstLine(const ParsedHeaderLine& line, const PeerAdmission& admission) {
    if (line.problem != HeaderLineProblem::None) return PeerVerdict::NotAHeader;
    const Value& entries = line.header.entries;
    const PeerVerdict verdict = checkHeader(entries, admission);
    // A matching token is proof enough, with or without "dataSize"; only an admitted header
    // without a token goes on.
    if (verdict != PeerVerdict::Admitted || entries.find(KYScreenShareTokenKey)) return verdict;
    return line.header.dataSize ? PeerVerdict::Admitted : PeerVerdict::NotAHeader;
}

}  // namespace ky
