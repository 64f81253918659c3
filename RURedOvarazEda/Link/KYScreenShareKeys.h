#pragma once
// The exported header keys of a frame message, and the value strings of its "dataType".

#include <cstdint>

// Both kinds of message.
extern const char* const KYScreenShareFrameDataTypeKey;       // "dataType"
extern const char* const KYScreenShareMediaFrameDataSizeKey;  // "dataSize"
extern const char* const KYScreenShareVideoFrameKey;          // "videoFrame", a dataType
extern const char* const KYScreenShareAudioAppFrameKey;       // "audioAppFrame", a dataType

// Video messages.
extern const char* const KYScreenShareVideoFrameWidthKey;        // "width"
extern const char* const KYScreenShareVideoFrameHeightKey;       // "height"
extern const char* const KYScreenShareVideoFrameTimestampKey;    // "timestamp"
extern const char* const KYScreenShareVideoFrameOrientationKey;  // "orientation"

// Audio messages.
extern const char* const KYScreenShareAudioSampleRateKey;        // "sampleRate"
extern const char* const KYScreenShareAudioChannelsPerFrameKey;  // "channelsPerFrame"
extern const char* const KYScreenShareAudioBitsPerChannel;       // "bitsPerChannel" (bytes per sample)

// The key under which the reader adds the payload (both are "data"); a writer never sends it.
extern const char* const KYScreenShareVideoFrameDataKey;
extern const char* const KYScreenShareAudioDataKey;

// Ready for the app; neither side writes or reads them.
extern const char* const KYScreenShareVideoFrameSerialNumberKey;  // "serialNumber"
extern const char* const KYScreenShareAudioFormatIDKey;           // "formatID"
extern const char* const KYScreenShareAudioBytesPerPacketKey;     // "bytesPerPacket"
extern const char* const KYScreenShareAudioFramesPerPacketKey;    // "framesPerPacket"
extern const char* const KYScreenShareAudioBytesPerFrameKey;      // "bytesPerFrame"

// The peer check: the per-broadcast secret the host publishes and every header carries.
extern const char* const KYScreenShareTokenKey;  // "token"

namespace ky {
/// The "dataType" of the line a broadcaster opens each connection with; it carries no payload.
inline constexpr const char* kHelloDataType = "hello";
/// The "dataType" of the payload-free line a broadcaster sends after a second without a message, so that
/// the host tells a quiet broadcaster from a hung one.
inline constexpr const char* kKeepaliveDataType = "keepalive";
/// Hello entries naming the broadcast (ky::BroadcastIdentity): its id, and when it began on the media
/// clock, in seconds.
inline constexpr const char* kBroadcastIdKey = "broadcast";
inline constexpr const char* kBroadcastStartKey = "broadcastStart";
/// The largest audio "dataSize": a block's byte count is an unsigned 16-bit number.
inline constexpr std::int64_t kMaxAudioDataSize = 65535;
}  // namespace ky
