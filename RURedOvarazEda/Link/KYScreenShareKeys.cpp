/*
 * Defines the texts under which header entries are written and looked up, so a changed string
 * changes the message format and both ends must be built with the same one. The include matters
 * for linking: a const at namespace scope is private to its file unless an earlier extern
 * declaration, here the header's, makes it external.
 */
#include "RURedOvarazEda/Link/KYScreenShareKeys.h"

const char* const KYScreenShareFrameDataTypeKey = "dataType";
const char* const KYScreenShareMediaFrameDataSizeKey = "dataSize";
const char* const KYScreenShareVideoFrameKey = "videoFrame";
const char* const KYScreenShareAudioAppFrameKey = "audioAppFrame";

const char* const KYScreenShareVideoFrameWidthKey = "width";
const char* const KYScreenShareVideoFrameHeightKey = "height";
const char* const KYScreenShareVideoFrameTimestampKey = "timestamp";
const char* const KYScreenShareVideoFrameOrientationKey = "orientation";

const char* const KYScreenShareAudioSampleRateKey = "sampleRate";
const char* const KYScreenShareAudioChannelsPerFrameKey = "channelsPerFrame";
const char* const KYScreenShareAudioBitsPerChannel = "bitsPerChannel";

// Two names for one entry, so a dictionary can hold only one payload at a time.
const char* const KYScreenShareVideoFrameDataKey = "data";
const char* const KYScreenShareAudioDataKey = "data";

const char* const KYScreenShareVideoFrameSerialNumberKey = "serialNumber";
const char* const KYScreenShareAudioFormatIDKey = "formatID";
const char* const KYScreenShareAudioBytesPerPacketKey = "bytesPerPacket";
const char* const KYScreenShareAudioFramesPerPacketKey = "framesPerPacket";
const char* const KYScreenShareAudioBytesPerFrameKey = "bytesPerFrame";

const char* const KYScreenShareTokenKey = "token";
