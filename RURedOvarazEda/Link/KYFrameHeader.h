#pragma once
// ky::FrameHeader: one header line parsed once. The JSON object as sent, and the fields the reader and
// the peer check decide by, taken out of it as it is parsed; whoever looks at the line next (the first
// line's admission, then the reader) takes this, never the line again. Plain data; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "RURedOvarazEda/Core/KYValue.h"

namespace ky {

/// What a frame header says about its payload.
enum class FrameKind {
    Video,  // "type" is the video frame's
    Audio,  // "type" is the audio block's
    Other,  // any other "type", or none: read and handed on, never converted
};

struct FrameHeader {
    /// The header's entries as sent.
    Value entries;
    FrameKind kind = FrameKind::Other;
    /// "dataSize", "width" and "height", where each is an integer.
    std::optional<std::int64_t> dataSize;
    std::optional<std::int64_t> width;
    std::optional<std::int64_t> height;
};

/// Why a header line gave no header.
enum class HeaderLineProblem {
    None,
    NotEndedByCRLF,
    NotJson,      // `reason` says where the JSON broke
    NotAnObject,  // JSON, but not an object
};

struct ParsedHeaderLine {
    HeaderLineProblem problem = HeaderLineProblem::None;
    std::string reason;
    /// The header, when `problem` is None.
    FrameHeader header;
};

/// Parses one header line, CR LF included.
ParsedHeaderLine parseHeaderLine(std::string_view line);

}  // namespace ky
