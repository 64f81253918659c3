/*
 * Turns one header line into its JSON entries plus the few fields later decisions rest on. Line
 * framing, JSON syntax and the top-level type are checked in that order, and the first failure
 * sets the problem and ends the parse.
 */
#include "RURedOvarazEda/Link/KYFrameHeader.h"

#include "RURedOvarazEda/Core/KYJson.h"
#include "RURedOvarazEda/Link/KYScreenShareKeys.h"

namespace ky {

namespace {

constexpr std::string_view kCRLF = "\r\n";

// A missing entry and one that is not an integer both give nullopt, so callers cannot tell them
// apart.
std::optional<std::int64_t> integerEntry(const Value& entries, std::string_view key) {
    const Value* entry = entries.find(key);
    if (!entry || !entry->holdsInteger()) return std::nullopt;
    return entry->integerValue();
}

FrameKind kindOf(const Value& entries) {
    const Value* type = entries.find(KYScreenShareFrameDataTypeKey);
    if (!type || !type->isString()) return FrameKind::Other;
    if (type->stringValue() == KYScreenShareVideoFrameKey) return FrameKind::Video;
    if (type->stringValue() == KYScreenShareAudioAppFrameKey) return FrameKind::Audio;
    return FrameKind::Other;
}

}  // namespace

ParsedHeaderLine parseHeaderLine(std::string_view line) {
    ParsedHeaderLine parsed;
    // The length is tested first, as the subtraction would wrap round for a line under two bytes.
    if (line.size() < kCRLF.size() || line.substr(line.size() - kCRLF.size()) != kCRLF) {
        parsed.problem = HeaderLineProblem::NotEndedByCRLF;
        return parsed;
    }
    std::optional<Value> entries = parseJson(line.substr(0, line.size() - kCRLF.size()), &parsed.reason);
    if (!entries) {
        parsed.problem = HeaderLineProblem::NotJson;
        return parsed;
    }
    if (!entries->isDictionary()) {
        parsed.problem = HeaderLineProblem::NotAnObject;
        return parsed;
    }
    FrameHeader& header = parsed.header;
    header.kind = kindOf(*entries);
    header.dataSize = integerEntry(*entries, KYScreenShareMediaFrameDataSizeKey);
    header.width = integerEntry(*entries, KYScreenShareVideoFrameWidthKey);
    header.height = integerEntry(*entries, KYScreenShareVideoFrameHeightKey);
    // Moved last, since the fields above are read from it. Missing sizes leave the problem at
    // None; FrameMessageReader refuses a header without dataSize itself.
    header.entries = std::move(*entries);
    return parsed;
}

}  // namespace ky
