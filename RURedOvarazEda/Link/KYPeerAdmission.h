#pragma once
// The peer check: which connection may send frames to the host. A header must carry the broadcast's
// token (in debug mode it may carry none); a new connection must prove itself by its first line before
// it may replace the admitted one. Pure functions; any thread.

#include <string>

#include "RURedOvarazEda/Core/KYValue.h"
#include "RURedOvarazEda/Link/KYFrameHeader.h"

namespace ky {

/// Who may send on a connection.
struct PeerAdmission {
    /// The token the current broadcast published; empty when none was drawn.
    std::string token;
    /// Headers without a token pass too (debug mode); one with a token must still match.
    bool acceptMissingToken = false;
};

enum class PeerVerdict {
    Admitted,
    NotAHeader,    // not a JSON object ended by CR LF (or, in debug mode without a token, no integer
                   // "dataSize")
    MissingToken,  // no "token"
    WrongToken,    // a "token" that is not the broadcast's, or not text
};

/// A short text for logs: "not a header", "header without token", "wrong token".
const char* describe(PeerVerdict verdict);

/// The token rule on one parsed header.
PeerVerdict checkHeader(const Value& header, const PeerAdmission& admission);

/// Whether the first line of a new connection proves its peer: a JSON object ended by CR LF that passes
/// checkHeader, and in debug mode one without a token must at least be a frame header (an integer
/// "dataSize").
PeerVerdict checkFirstLine(const ParsedHeaderLine& line, const PeerAdmission& admission);

}  // namespace ky
