#pragma once
// Building a frame message: a compact JSON header line, CR LF, then the raw payload. Pure functions.

#include <cstddef>
#include <cstdint>
#include <string>

#include "RURedOvarazEda/Core/KYData.h"
#include "RURedOvarazEda/Core/KYValue.h"
#include "RURedOvarazEda/KYExport.h"

namespace ky {

/// One message as the socket takes it in a single gather write: the header line with its CR LF, and
/// the payload, which is never copied to sit behind the header.
struct KY_EXPORT FrameMessage {
    Data head;
    Data payload;
    std::size_t size() const { return head.size() + payload.size(); }
    /// The message's bytes in one string (tests and diagnostics; the send path never flattens).
    std::string bytes() const;
};

/// header's JSON + CR LF, then payload.
KY_EXPORT FrameMessage buildFrameMessage(const Value& header, Data payload);

/// A video header: "dataSize" and "dataType" "videoFrame", then every entry of the video frame info.
KY_EXPORT Value makeVideoHeader(Value videoFrameInfo, std::size_t payloadSize);

/// An audio header: "sampleRate", "bitsPerChannel" 2, "channelsPerFrame" 2, "dataSize", "dataType".
KY_EXPORT Value makeAudioHeader(std::int32_t sampleRate, std::size_t payloadSize);

/// The first line a broadcaster sends on a new connection, before any frame, so that the host can admit
/// it at once: "dataSize" 0 and "dataType" "hello", which no delegate is handed.
KY_EXPORT Value makeHelloHeader();

/// The line a broadcaster sends when it has had nothing to send for a while: "dataSize" 0 and
/// "dataType" "keepalive", which no delegate is handed either.
KY_EXPORT Value makeKeepaliveHeader();

}  // namespace ky
