#pragma once
// The exported header keys of a frame message, and the value strings of its "dataType".

#include <cstdint>

#include "RURedOvarazEda/KYExport.h"

// Both kinds of message.
KY_EXPORT extern const char* const KYScreenShareFrameDataTypeKey;       // "dataType"
KY_EXPORT extern const char* const KYScreenShareMediaFrameDataSizeKey;  // "dataSize"
KY_EXPORT extern const char* const KYScreenShareVideoFrameKey;          // "videoFrame", a dataType
KY_EXPORT extern const char* const KYScreenShareAudioAppFrameKey;       // "audioAppFrame", a dataType

// Video messages.
KY_EXPORT extern const char* const KYScreenShareVideoFrameWidthKey;        // "width"
KY_EXPORT extern const char* const KYScreenShareVideoFrameHeightKey;       // "height"
KY_EXPORT extern const char* const KYScreenShareVideoFrameTimestampKey;    // "timestamp"
KY_EXPORT extern const char* const KYScreenShareVideoFrameOrientationKey;  // "orientation"

// Audio messages.
KY_EXPORT extern const char* const KYScreenShareAudioSampleRateKey;        // "sampleRate"
KY_EXPORT extern const char* const KYScreenShareAudioChannelsPerFrameKey;  // "channelsPerFrame"
KY_EXPORT extern const char* const KYScreenShareAudioBitsPerChannel;  // "bitsPerChannel" (bytes per sample)

// The key under which the reader adds the payload (both are "data"); a writer never sends it.
KY_EXPORT extern const char* const KYScreenShareVideoFrameDataKey;
KY_EXPORT extern const char* const KYScreenShareAudioDataKey;

// Ready for the app; neither side writes or reads them.
KY_EXPORT extern const char* const KYScreenShareVideoFrameSerialNumberKey;  // "serialNumber"
KY_EXPORT extern const char* const KYScreenShareAudioFormatIDKey;           // "formatID"
KY_EXPORT extern const char* const KYScreenShareAudioBytesPerPacketKey;     // "bytesPerPacket"
KY_EXPORT extern const char* const KYScreenShareAudioFramesPerPacketKey;    // "framesPerPacket"
KY_EXPORT extern const char* const KYScreenShareAudioBytesPerFrameKey;      // "bytesPerFrame"

// The peer check: the per-broadcast secret the host publishes and every header carries.
KY_EXPORT extern const char* const KYScreenShareTokenKey;  // "token"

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
