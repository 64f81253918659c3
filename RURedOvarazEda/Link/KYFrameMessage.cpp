/*
 * Builds the header values for each kind of message and joins a header with its payload. The size
 * in a header comes from the caller and is not compared with the payload in buildFrameMessage, so
 * the two have to agree or the reader loses its place in the stream.
 */
#include "RURedOvarazEda/Link/KYFrameMessage.h"

#include "RURedOvarazEda/Core/KYJson.h"
#include "RURedOvarazEda/Link/KYScreenShareKeys.h"

namespace ky {

std::string FrameMessage::bytes() const {
    std::string out(head.view());
    out += payload.view();
    return out;
}

FrameMessage buildFrameMessage(const Value& header, Data payload) {
    std::string line = toJson(header);
    // JSON escapes control characters inside strings, so a CR LF in an entry's text cannot end the
    // line early.
    line += "\r\n";
    return FrameMessage{Data::copy(line), std::move(payload)};
}

Value makeVideoHeader(Value videoFrameInfo, std::size_t payloadSize) {
    // The info becomes the header, and its own entries win over the two added.
    Value::Dictionary& header = videoFrameInfo.mutableDictionary();
    header.try_emplace(KYScreenShareMediaFrameDataSizeKey, payloadSize);
    header.try_emplace(KYScreenShareFrameDataTypeKey, KYScreenShareVideoFrameKey);
    return videoFrameInfo;
}

Value makeAudioHeader(std::int32_t sampleRate, std::size_t payloadSize) {
    Value header(Value::Dictionary{});
    header.set(KYScreenShareAudioSampleRateKey, sampleRate);
    header.set(KYScreenShareAudioBitsPerChannel, 2);
    header.set(KYScreenShareAudioChannelsPerFrameKey, 2);
    header.set(KYScreenShareMediaFrameDataSizeKey, payloadSize);
    header.set(KYScreenShareFrameDataTypeKey, KYScreenShareAudioAppFrameKey);
    return header;
}

namespace {
// A dataSize of 0 lets the reader complete the message at its header and go straight on to the
// next line; with no dataSize at all it would refuse the header.
Value payloadFreeHeader(const char* dataType) {
    Value header(Value::Dictionary{});
    header.set(KYScreenShareMediaFrameDataSizeKey, 0);
    header.set(KYScreenShareFrameDataTypeKey, dataType);
    return header;
}
}  // namespace

Value makeHelloHeader() {
    return payloadFreeHeader(kHelloDataType);
}

Value makeKeepaliveHeader() {
    return payloadFreeHeader(kKeepaliveDataType);
}

}  // namespace ky
