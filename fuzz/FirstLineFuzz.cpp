// The host's check of a new connection's first line, fed arbitrary lines. Checked: no fault; a line is
// admitted only as a JSON object ended by CR LF whose "token" is the broadcast's (or, where headers
// without one pass, that has none and an integer "dataSize"); and the message reader, handed the header that
// admitted its connection, never closes that connection at once, so an admitted broadcaster never
// displaces the old connection only to be dropped itself.
//
// Input: byte 0 chooses the admission (bit 0: a token is required, bit 1: headers without one pass);
// the rest is the line, CR LF appended when bit 2 is set, cut at the header line's bound.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "FuzzAdmission.h"
#include "QuietPlatform.h"
#include "RURedOvarazEda/Core/KYJson.h"
#include "RURedOvarazEda/Link/KYFrameMessageReader.h"
#include "RURedOvarazEda/Link/KYPeerAdmission.h"
#include "RURedOvarazEda/Link/KYScreenShareKeys.h"

namespace {

[[noreturn]] void failed() {
    __builtin_trap();
}

void checkAdmittedLine(std::string_view line, ky::FrameHeader parsed, const ky::PeerAdmission& admission) {
    if (line.size() < 2 || line.substr(line.size() - 2) != "\r\n") failed();
    const std::optional<ky::Value> header = ky::parseJson(line.substr(0, line.size() - 2));
    if (!header || !header->isDictionary()) failed();
    if (const ky::Value* token = header->find(KYScreenShareTokenKey)) {
        if (admission.token.empty() || !token->isString() || token->stringValue() != admission.token)
            failed();
    } else {
        const ky::Value* size = header->find(KYScreenShareMediaFrameDataSizeKey);
        if (!admission.acceptMissingToken || !size || !size->holdsInteger()) failed();
    }
    ky::FrameMessageReader reader;
    const ky::FrameMessageReader::Read first = reader.start();
    if (reader.didReadHeader(std::move(parsed), first.tag, admission).closeConnection) failed();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ky::fuzz::silenceLog();
    if (size == 0) return 0;
    const ky::PeerAdmission admission = ky::fuzz::admissionFrom(data[0]);
    std::string line(reinterpret_cast<const char*>(data + 1), size - 1);
    if (data[0] & 4) line += "\r\n";
    // The socket hands over no longer line than this.
    if (line.size() > ky::kMaxHeaderLineLength) line.resize(ky::kMaxHeaderLineLength);
    ky::ParsedHeaderLine parsed = ky::parseHeaderLine(line);
    if (ky::checkFirstLine(parsed, admission) == ky::PeerVerdict::Admitted)
        checkAdmittedLine(line, std::move(parsed.header), admission);
    return 0;
}
