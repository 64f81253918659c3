#pragma once
// ky::VideoHeadTemplate: the header line of one connection's video messages, kept from frame to frame.
// Every entry but the timestamp (the frame's sides and orientation, its size, the connection's token)
// stays the same while a broadcast goes on, so the line is written once with a stand-in timestamp, and
// each frame only writes its own into the gap: byte for byte the head buildFrameMessage gives, without
// building and serialising the header again. Not synchronised.

#include <cstddef>
#include <optional>
#include <string>

#include "RURedOvarazEda/Core/KYData.h"
#include "RURedOvarazEda/Core/KYValue.h"
#include "RURedOvarazEda/KYExport.h"

namespace ky {

class KY_EXPORT VideoHeadTemplate {
public:
    /// For a connection whose messages carry `token` under "token", when it has one.
    explicit VideoHeadTemplate(std::optional<std::string> token) : token_(std::move(token)) {}

    /// The head (JSON line and CR LF) of the video message whose header is makeVideoHeader(`info`,
    /// `payloadSize`) with the token. Empty when memory ran out.
    Data head(const Value& info, std::size_t payloadSize);

private:
    bool fits(const Value& info, std::size_t payloadSize) const;
    void make(const Value& info, std::size_t payloadSize);
    Data wholeHead(Value header) const;

    const std::optional<std::string> token_;
    // What the line was made for: the info's entries but its timestamp, and the size.
    Value info_;
    std::size_t payloadSize_ = 0;
    // The line around its timestamp; unset while there is none.
    std::optional<std::string> before_;
    std::string after_;
};

}  // namespace ky
