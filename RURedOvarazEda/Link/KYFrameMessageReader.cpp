#include "RURedOvarazEda/Link/KYFrameMessageReader.h"

#include "RURedOvarazEda/Core/KYError.h"
#include "RURedOvarazEda/Core/KYErrorDomains.h"
#include "RURedOvarazEda/Link/KYI420PlaneLayout.h"
#include "RURedOvarazEda/Link/KYScreenShareKeys.h"
#include "RURedOvarazEda/Platform/KYLog.h"

namespace ky {

namespace {

using Kind = FrameMessageReader::Read::Kind;

bool endsWithCRLF(std::string_view s) {
    const std::string_view crlf = CRLFData().view();
    return s.size() >= crlf.size() && s.substr(s.size() - crlf.size()) == crlf;
}

bool admitted(const Value& header, const PeerAdmission& admission) {
    const PeerVerdict verdict = checkHeader(header, admission);
    if (verdict == PeerVerdict::Admitted) return true;
    KYLog("peer check failed: %s, closing the connection", describe(verdict));
    return false;
}

// Whether a header may announce `length` bytes: a video frame's size is fixed by its sides, an audio
// block's bounded by its 16-bit byte count; other kinds only by kMaxFrameDataSize.
bool sizeFitsHeader(const FrameHeader& header, std::int64_t length) {
    if (length == 0) return true;  // nothing to hold, whatever the header says
    if (header.kind == FrameKind::Audio) return length <= kMaxAudioDataSize;
    if (header.kind != FrameKind::Video) return true;
    if (!header.width || !header.height) return false;
    const std::int64_t w = *header.width, h = *header.height;
    if (w < 1 || h < 1 || w > kI420MaxSide || h > kI420MaxSide) return false;
    return length ==
           static_cast<std::int64_t>(I420PlaneLayout::of(static_cast<int>(w), static_cast<int>(h)).size);
}

}  // namespace

void FrameMessageReader::reset() {
    parameter_.reset();
    outstanding_.clear();
    skipping_ = skippedCR_ = false;
}

FrameMessageReader::Read FrameMessageReader::start() {
    reset();
    outstanding_.push_back(Kind::Line);
    return {Kind::Line, 0, 0};
}

void FrameMessageReader::queue(Step& step, Read read) {
    outstanding_.push_back(read.kind);
    step.reads.push_back(read);
}

FrameMessageReader::Step FrameMessageReader::didRead(const Data& data, std::int64_t tag,
                                                     const PeerAdmission& admission) {
    Step step;
    Kind kind = Kind::Line;
    if (!outstanding_.empty()) {
        kind = outstanding_.front();
        outstanding_.pop_front();
    }
    if (kind == Kind::Available) {
        // A flush: whatever had arrived, of no known framing. A message being read loses bytes of its
        // payload to it, so it is dropped too rather than completed from the wrong bytes; the line read
        // queued behind the flush resynchronises.
        KYLog("resynchronising: dropped %lu bytes", data.size());
        parameter_.reset();
        return step;
    }
    if (data.empty()) {
        // The socket had no memory for the read's bytes and said so: the message they were part of is
        // dropped, and reading goes on at the next header.
        parameter_.reset();
        queue(step, {Kind::Line, 0, 0});
        return step;
    }
    if (parameter_)
        takePayload(data, tag, step);
    else
        takeLine(data.view(), tag, admission, step);
    return step;
}

FrameMessageReader::Step FrameMessageReader::didReadHeader(FrameHeader header, std::int64_t tag,
                                                           const PeerAdmission& admission) {
    Step step;
    if (!outstanding_.empty()) outstanding_.pop_front();
    if (!takesHeaders())
        queue(step, {Kind::Line, 0, 0});
    else
        takeParsedHeader(std::move(header), tag, admission, step);
    return step;
}

void FrameMessageReader::takeLine(std::string_view line, std::int64_t tag, const PeerAdmission& admission,
                                  Step& step) {
    if (skipping_) {
        if (skippedCR_ && !line.empty() && line.front() == '\n') {
            // The long line's CR LF was split between two reads; what follows its LF is the next line.
            skipping_ = skippedCR_ = false;
            line.remove_prefix(1);
        } else {
            if (endsWithCRLF(line))
                skipping_ = skippedCR_ = false;
            else
                skippedCR_ = !line.empty() && line.back() == '\r';
            queue(step, {Kind::Line, 0, 0});
            return;
        }
    }
    if (!endsWithCRLF(line)) {
        if (line.size() >= kMaxHeaderLineLength) {
            KYLog("header line longer than %lu bytes, skipping to the next CR LF", kMaxHeaderLineLength);
            step.refused = MessageRefusal::BadHeader;
            skipping_ = true;
            skippedCR_ = line.back() == '\r';
        } else {
            KYLog("header line not ended by CR LF, length:%lu, waiting for the next header", line.size());
            step.refused = MessageRefusal::BadHeader;
        }
        queue(step, {Kind::Line, 0, 0});
        return;
    }
    takeHeader(line, tag, admission, step);
}

void FrameMessageReader::takeHeader(std::string_view line, std::int64_t tag, const PeerAdmission& admission,
                                    Step& step) {
    if (!takesHeaders()) {
        // Older systems take no header (and their broadcasters send none); reading goes on.
        queue(step, {Kind::Line, 0, 0});
        return;
    }
    ParsedHeaderLine parsed = parseHeaderLine(line);
    if (parsed.problem == HeaderLineProblem::NotJson) {
        KYLog("didReadData length:%lu, json serialize failed:%@", line.size(),
              Error::withDescription(kJsonErrorDomain, kJsonReadCorruptCode, parsed.reason));
        step.refused = MessageRefusal::BadHeader;
        queue(step, {Kind::Available, 0, 0});
        queue(step, {Kind::Line, 0, 0});
        return;
    }
    if (parsed.problem == HeaderLineProblem::NotAnObject) {
        KYLog("header line is not a JSON object, length:%lu, waiting for the next header", line.size());
        step.refused = MessageRefusal::BadHeader;
        queue(step, {Kind::Line, 0, 0});
        return;
    }
    takeParsedHeader(std::move(parsed.header), tag, admission, step);
}

void FrameMessageReader::takeParsedHeader(FrameHeader header, std::int64_t tag,
                                          const PeerAdmission& admission, Step& step) {
    Value& entries = header.entries;
    if (!admitted(entries, admission)) {
        reset();
        step.closeConnection = true;
        step.refused = MessageRefusal::PeerCheck;
        return;
    }
    entries.mutableDictionary().erase(KYScreenShareTokenKey);

    if (!header.dataSize) {
        const Value* size = entries.find(KYScreenShareMediaFrameDataSizeKey);
        KYLog("header without an integer dataSize (%@), waiting for the next header", size ? *size : Value());
        step.refused = MessageRefusal::BadHeader;
        queue(step, {Kind::Line, 0, 0});
        return;
    }
    const std::int64_t length = *header.dataSize;
    if (length < 0 || length > kMaxFrameDataSize) {
        KYLog("header dataSize %lld outside 0 to %lld, waiting for the next header", length,
              kMaxFrameDataSize);
        step.refused = MessageRefusal::BadSize;
        queue(step, {Kind::Line, 0, 0});
        return;
    }
    if (!sizeFitsHeader(header, length)) {
        KYLog("header dataSize %lld does not fit its %@ header, waiting for the next header", length,
              entries[KYScreenShareFrameDataTypeKey]);
        step.refused = MessageRefusal::BadSize;
        queue(step, {Kind::Line, 0, 0});
        return;
    }
    if (length == 0) {
        // No read can complete with 0 bytes: the message is complete now.
        entries.set(KYScreenShareVideoFrameDataKey, Data());
        step.message = std::move(entries);
        queue(step, {Kind::Line, 0, tag});
        return;
    }
    sizeNumber_ = length;
    parameter_ = std::move(entries);
    queue(step, {Kind::Length, static_cast<std::size_t>(length), tag});
}

void FrameMessageReader::takePayload(const Data& data, std::int64_t tag, Step& step) {
    if (sizeNumber_ != static_cast<std::int64_t>(data.size())) {
        KYLog("wrong size, desired data length:%lld, received data length:%lu", sizeNumber_, data.size());
        step.refused = MessageRefusal::BadSize;
        parameter_.reset();
        queue(step, {Kind::Line, 0, 0});
        return;
    }
    Value message = std::move(*parameter_);
    parameter_.reset();
    if (takesHeaders()) {
        message.set(KYScreenShareVideoFrameDataKey, data);  // the very bytes read, not a copy
        step.message = std::move(message);
    }
    queue(step, {Kind::Line, 0, tag});
}

}  // namespace ky
