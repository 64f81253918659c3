#include "RURedOvarazEda/Broadcast/KYScreen/KYSrceenAudioReceiver.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "RURedOvarazEda/Platform/KYLog.h"

namespace ky {
namespace {

constexpr std::int64_t kTypeApp = 0;
constexpr std::int64_t kTypeMic = 1;

// Rates the resampling stage can take: a 10 ms block of at least one sample and at most the
// resampler's 32767.
bool isResamplingRate(double rate) {
    return std::isfinite(rate) && rate >= 100 && rate < 3276800;
}

// Samples (both channels) the resampling stage yields for a stream with `pendingFrames` waiting once
// the new ones are split off: every complete block except the last one pending.
std::uint64_t resampledSamples(std::uint64_t pendingFrames, std::int32_t in10, std::int32_t out10) {
    const auto in = static_cast<std::uint64_t>(in10);
    if (pendingFrames <= in) return 0;
    return (pendingFrames - 1) / in * static_cast<std::uint64_t>(out10) * 2;
}

// Full scale is 32767 both ways: -1.0 and below become -32767. Truncates toward zero.
std::int16_t sampleFromFloat(float f) {
    const double x = static_cast<double>(f) * 32767.0;
    if (std::isnan(x)) return 0;
    return static_cast<std::int16_t>(std::clamp(x, -32767.0, 32767.0));
}

// Every frame of interleaved stereo `samples` has its right sample equal to its left.
bool channelsEqual(const std::int16_t* samples, std::size_t count) {
    bool equal = true;
    for (std::size_t i = 0; i + 1 < count; i += 2) equal &= samples[i] == samples[i + 1];
    return equal;
}

std::int16_t byteSwapped(std::int16_t sample) {
    const auto u = static_cast<std::uint16_t>(sample);
    return static_cast<std::int16_t>(static_cast<std::uint16_t>((u << 8) | (u >> 8)));
}

// speexdsp's quality-3 filter spans 48 samples of the slower side, so with 10 ms blocks of at least this
// many samples on both sides the resampler keeps no history from before the block it resampled last.
constexpr std::int32_t kLeastFollowedBlock = 64;

// Resamples every complete block of one pending channel except the last, appending to `out`, and
// moves what is left to the front; the block resampled last is copied to `lastBlock` if given. The
// number of blocks resampled.
std::int32_t resampleChannel(kyrtc_audio_resampler& resampler, std::int16_t* pending,
                             std::int32_t& pendingCount, std::int16_t* out, std::int32_t& outIndex,
                             std::int32_t in10, std::int32_t out10, std::int32_t channels,
                             std::int32_t sampleRate, std::int32_t resampleRate,
                             std::int16_t* lastBlock = nullptr) {
    std::int32_t remaining = pendingCount;
    std::int32_t blocks = 0;
    while (remaining > in10) {
        std::int16_t* block = out + outIndex;
        if (resampler.resample_process(pending + blocks * in10, in10, channels, sampleRate, block, out10,
                                       channels, resampleRate) == 0)
            std::fill_n(block, out10, std::int16_t{0});  // a rejected block is silence, never stale audio
        remaining -= in10;
        outIndex += out10;
        ++blocks;
    }
    if (lastBlock && blocks > 0) std::copy_n(pending + (blocks - 1) * in10, in10, lastBlock);
    std::copy(pending + blocks * in10, pending + pendingCount, pending);
    pendingCount = remaining;
    return blocks;
}

}  // namespace
}  // namespace ky

KYSrceenAudioReceiver::KYSrceenAudioReceiver() {
    ky::RecursiveMutexLock guard(lock_);
    setupInit();
}

KYSrceenAudioReceiver::~KYSrceenAudioReceiver() = default;

void KYSrceenAudioReceiver::setupInit() {
    dataPointerSize = ky::kAudioReceiverBufferSamples;
    appAudioIndex = 0;
    micAudioIndex = 0;
    inLeftAppResampleBufferIndex = 0;
    inRightAppResampleBufferIndex = 0;
    inLeftMicResampleBufferIndex = 0;
    inRightMicResampleBufferIndex = 0;
    outLeftResampleBufferIndex = 0;
    outRightResampleBufferIndex = 0;
}

void KYSrceenAudioReceiver::pushAudioCMSampleBuffer(const ky::SampleBuffer& sampleBuffer,
                                                    std::uint64_t resampleRate, std::int64_t type) {
    ky::RecursiveMutexLock guard(lock_);
    internalPushAudioCMSampleBuffer(sampleBuffer, resampleRate, type);
}

std::weak_ptr<KYSrceenAudioReceiverDelegate> KYSrceenAudioReceiver::delegate() const {
    ky::RecursiveMutexLock guard(lock_);
    return delegate_;
}

void KYSrceenAudioReceiver::setDelegate(std::weak_ptr<KYSrceenAudioReceiverDelegate> delegate) {
    ky::RecursiveMutexLock guard(lock_);
    delegate_ = std::move(delegate);
}

void KYSrceenAudioReceiver::internalPushAudioCMSampleBuffer(const ky::SampleBuffer& sampleBuffer,
                                                            std::uint64_t resampleRate, std::int64_t type) {
    if (!sampleBuffer.audio) return;
    const ky::AudioBuffer& audio = *sampleBuffer.audio;
    const std::size_t length = audio.length;
    if (audio.bytes == nullptr || length == 0 || !audio.description) return;
    const ky::AudioStreamDescription& format = *audio.description;
    const std::uint32_t channelsPerFrame = format.mChannelsPerFrame;

    // Everything that decides whether the buffer fits is worked out before any buffer is touched.
    const std::size_t bytesPerSample = format.mBitsPerChannel / 8;
    const std::size_t samples = bytesPerSample == 0 ? 0 : length / bytesPerSample;
    if (length > ky::kAudioReceiverBufferSamples * sizeof(std::int16_t) || samples > dataPointerSize) {
        KYLog(
            "audio buffer of %lu bytes (%lu samples) does not fit the intake buffer of %lu samples, dropped",
            length, samples, dataPointerSize);
        return;
    }
    std::size_t stereoSamples = samples / 2 * 2;  // whole frames only, so both channels stay in step
    std::int32_t channels = static_cast<std::int32_t>(channelsPerFrame);
    if (channelsPerFrame == 1) {
        stereoSamples = 2 * samples;
        channels = 2;
        if (stereoSamples > dataPointerSize) {
            KYLog("totalSamples size: %lu", stereoSamples);
            return;
        }
    } else if (channelsPerFrame == 4) {
        stereoSamples = samples / 4 * 2;
        channels = 2;
    }
    const bool resample = (type == ky::kTypeApp || type == ky::kTypeMic) &&
                          format.mSampleRate != static_cast<double>(resampleRate);
    std::int32_t in10 = 0;
    std::int32_t out10 = 0;
    if (resample) {
        if (!ky::isResamplingRate(format.mSampleRate) ||
            !ky::isResamplingRate(static_cast<double>(resampleRate))) {
            KYLog("audio at %g Hz cannot be resampled to %llu Hz, dropped", format.mSampleRate, resampleRate);
            return;
        }
        in10 = static_cast<std::int32_t>(format.mSampleRate / 100.0);
        out10 = static_cast<std::int32_t>(resampleRate) / 100;
        const auto pendingFrames = static_cast<std::uint64_t>(stream(type).inLeftIndex) + stereoSamples / 2;
        const std::uint64_t resampled = ky::resampledSamples(pendingFrames, in10, out10);
        if (resampled > dataPointerSize) {
            KYLog(
                "audio buffer of %lu samples at %g Hz resamples to %llu samples at %llu Hz, more than the "
                "intake "
                "buffer of %lu samples, dropped",
                stereoSamples, format.mSampleRate, resampled, resampleRate, dataPointerSize);
            return;
        }
    }

    // Only an 8-bit width reads past the copied bytes; those samples read as silence.
    auto* bytes = reinterpret_cast<unsigned char*>(dataPointer);
    if (2 * samples > length) std::memset(bytes + length, 0, 2 * samples - length);
    std::memcpy(bytes, audio.bytes, length);

    if (format.mFormatFlags & ky::kAudioFormatFlagIsFloat) {
        // In place: sample i goes to bytes 2i..2i+1, which belong to a float already read.
        const std::size_t floats = std::min(samples, length / sizeof(float));
        for (std::size_t i = 0; i < floats; ++i) {
            float f = 0;
            std::memcpy(&f, bytes + i * sizeof f, sizeof f);
            dataPointer[i] = ky::sampleFromFloat(f);
        }
    }
    if (format.mFormatFlags & ky::kAudioFormatFlagIsBigEndian)
        std::transform(dataPointer, dataPointer + length / 2, dataPointer, ky::byteSwapped);
    if (channelsPerFrame == 2 && (format.mFormatFlags & ky::kAudioFormatFlagIsNonInterleaved)) {
        // mixPushAudio is only assembled after the intake, so it serves as the scratch area here.
        const std::size_t half = samples / 2;
        for (std::size_t i = 0; i < half; ++i) {
            mixPushAudio[2 * i] = dataPointer[i];
            mixPushAudio[2 * i + 1] = dataPointer[half + i];
        }
        std::copy_n(mixPushAudio, 2 * half, dataPointer);
    }
    if (channelsPerFrame == 1) {
        // Back to front, so every sample is read before its position is overwritten.
        for (std::size_t i = samples; i-- > 0;) dataPointer[2 * i] = dataPointer[2 * i + 1] = dataPointer[i];
    } else if (channelsPerFrame == 4) {
        for (std::size_t i = 0; i < stereoSamples / 2; ++i) {
            dataPointer[2 * i] = dataPointer[4 * i];
            dataPointer[2 * i + 1] = dataPointer[4 * i + 1];
        }
    }

    std::size_t stored = stereoSamples;
    if (resample) {
        const auto sampleRate = static_cast<std::int32_t>(format.mSampleRate);
        const auto rate = static_cast<std::int32_t>(resampleRate);
        // Stereo with equal channels (a mono source played to both) is resampled as mono is, for as long
        // as the stream's right still follows its left: once they parted it is never looked at again.
        const bool channelsEqual =
            channelsPerFrame == 1 || (resampleEqualChannelsOnce && stream(type).follows.following &&
                                      ky::channelsEqual(dataPointer, stored));
        stored = static_cast<std::size_t>(resampleSourceBuffer(stream(type), dataPointer, dataPointerSize,
                                                               stored, in10, out10, channels, sampleRate,
                                                               rate, channelsEqual));
    }

    if (type == ky::kTypeMic) {
        storeMicAudio(stored);
    } else if (type == ky::kTypeApp) {
        std::copy_n(dataPointer, stored, appAudio + appAudioIndex);
        appAudioIndex += static_cast<std::int64_t>(stored);
        mixAndDeliverAppAudio();
    }
}

KYSrceenAudioReceiver::ResampleStream KYSrceenAudioReceiver::stream(std::int64_t type) {
    if (type == ky::kTypeMic)
        return {inLeftMicResampleBuffer,
                inRightMicResampleBuffer,
                inLeftMicResampleBufferIndex,
                inRightMicResampleBufferIndex,
                resampleMicLeft,
                resampleMicRight,
                micRightFollows_};
    return {inLeftAppResampleBuffer,
            inRightAppResampleBuffer,
            inLeftAppResampleBufferIndex,
            inRightAppResampleBufferIndex,
            resamplerAppLeft,
            resamplerAppRight,
            appRightFollows_};
}

std::int32_t KYSrceenAudioReceiver::resampleAppSourceBuffer(
    std::int16_t* sourceBuffer, std::uint64_t sourceBufferSize, std::uint64_t totalSamples,
    std::int32_t inDataSamplesPer10ms, std::int32_t outDataSamplesPer10ms, std::int32_t channels,
    std::int32_t sampleRate, std::int32_t resampleRate) {
    return resampleSourceBuffer(stream(ky::kTypeApp), sourceBuffer, sourceBufferSize, totalSamples,
                                inDataSamplesPer10ms, outDataSamplesPer10ms, channels, sampleRate,
                                resampleRate, false);
}

std::int32_t KYSrceenAudioReceiver::resampleMicSourceBuffer(
    std::int16_t* sourceBuffer, std::uint64_t sourceBufferSize, std::uint64_t totalSamples,
    std::int32_t inDataSamplesPer10ms, std::int32_t outDataSamplesPer10ms, std::int32_t channels,
    std::int32_t sampleRate, std::int32_t resampleRate) {
    return resampleSourceBuffer(stream(ky::kTypeMic), sourceBuffer, sourceBufferSize, totalSamples,
                                inDataSamplesPer10ms, outDataSamplesPer10ms, channels, sampleRate,
                                resampleRate, false);
}

std::int32_t KYSrceenAudioReceiver::resampleSourceBuffer(
    ResampleStream s, std::int16_t* sourceBuffer, std::uint64_t sourceBufferSize, std::uint64_t totalSamples,
    std::int32_t inDataSamplesPer10ms, std::int32_t outDataSamplesPer10ms, std::int32_t channels,
    std::int32_t sampleRate, std::int32_t resampleRate, bool channelsEqual) {
    const std::int32_t in10 = inDataSamplesPer10ms;
    const std::int32_t out10 = outDataSamplesPer10ms;
    if (sourceBuffer == nullptr || in10 < 1 || out10 < 1 || totalSamples > sourceBufferSize) return 0;
    const std::uint64_t frames = totalSamples / 2;
    const std::uint64_t pendingFrames = static_cast<std::uint64_t>(s.inLeftIndex) + frames;
    const std::uint64_t resampled = ky::resampledSamples(pendingFrames, in10, out10);
    if (pendingFrames > ky::kAudioReceiverBufferSamples || resampled > sourceBufferSize ||
        resampled / 2 > ky::kAudioReceiverBufferSamples)
        return 0;

    if (s.follows.following &&
        !(channelsEqual && in10 >= ky::kLeastFollowedBlock && out10 >= ky::kLeastFollowedBlock))
        stopFollowing(s);
    const bool following = s.follows.following;

    for (std::uint64_t i = 0; i < frames; ++i) {
        s.inLeft[static_cast<std::uint64_t>(s.inLeftIndex) + i] = sourceBuffer[2 * i];
        if (!following) s.inRight[static_cast<std::uint64_t>(s.inRightIndex) + i] = sourceBuffer[2 * i + 1];
    }
    s.inLeftIndex += static_cast<std::int32_t>(frames);
    if (!following) s.inRightIndex += static_cast<std::int32_t>(frames);

    if (!s.left) s.left = std::make_unique<kyrtc_audio_resampler>();
    if (!following) {
        if (!s.right) s.right = std::make_unique<kyrtc_audio_resampler>();
        ky::resampleChannel(*s.right, s.inRight, s.inRightIndex, outRightResampleBuffer,
                            outRightResampleBufferIndex, in10, out10, channels / 2, sampleRate, resampleRate);
    }
    if (ky::resampleChannel(*s.left, s.inLeft, s.inLeftIndex, outLeftResampleBuffer,
                            outLeftResampleBufferIndex, in10, out10, channels / 2, sampleRate, resampleRate,
                            following ? s.inRight : nullptr) > 0 &&
        following)
        s.follows = {true, in10, out10, sampleRate, resampleRate};

    const std::int32_t produced = outLeftResampleBufferIndex;
    const std::int16_t* const right = following ? outLeftResampleBuffer : outRightResampleBuffer;
    for (std::int32_t i = 0; i < produced; ++i) {
        sourceBuffer[2 * i] = outLeftResampleBuffer[i];
        sourceBuffer[2 * i + 1] = right[i];
    }
    outLeftResampleBufferIndex = 0;
    outRightResampleBufferIndex = 0;
    return 2 * produced;
}

// The channels part: the right resampler is made fresh and resamples the left's last block (its output
// unused), which leaves it where the left is, and the right takes the left's pending samples.
void KYSrceenAudioReceiver::stopFollowing(ResampleStream s) {
    const RightFollowsLeft last = s.follows;
    s.follows.following = false;
    s.right = std::make_unique<kyrtc_audio_resampler>();
    if (last.in10 > 0)
        s.right->resample_process(s.inRight, last.in10, 1, last.sampleRate, outRightResampleBuffer,
                                  last.out10, 1, last.resampleRate);
    std::copy_n(s.inLeft, s.inLeftIndex, s.inRight);
    s.inRightIndex = s.inLeftIndex;
}

void KYSrceenAudioReceiver::storeMicAudio(std::size_t samples) {
    auto waiting = static_cast<std::size_t>(micAudioIndex);
    if (waiting + samples > ky::kAudioReceiverBufferSamples) {
        // Live audio keeps the freshest: the oldest waiting samples make room (an even count, whole frames).
        const std::size_t dropped = std::min(waiting, waiting + samples - ky::kAudioReceiverBufferSamples);
        std::copy(micAudio + dropped, micAudio + waiting, micAudio);
        waiting -= dropped;
    }
    std::copy_n(dataPointer, samples, micAudio + waiting);
    micAudioIndex = static_cast<std::int64_t>(waiting + samples);
}

void KYSrceenAudioReceiver::mixAndDeliverAppAudio() {
    const auto total = static_cast<std::size_t>(appAudioIndex);
    const auto mixed = static_cast<std::size_t>(std::min(appAudioIndex, micAudioIndex));
    for (std::size_t i = 0; i < mixed; ++i)
        mixPushAudio[i] =
            static_cast<std::int16_t>((std::int32_t{appAudio[i]} + std::int32_t{micAudio[i]}) / 2);
    std::copy(appAudio + mixed, appAudio + total, mixPushAudio + mixed);

    // The stores are brought up to date before the delegate runs, so a push made from inside its call
    // (the lock is recursive) finds them consistent. Nothing reads past an index, so emptying is by index.
    appAudioIndex = 0;
    std::copy(micAudio + mixed, micAudio + micAudioIndex, micAudio);
    micAudioIndex -= static_cast<std::int64_t>(mixed);

    const auto delegate = delegate_.lock();
    if (!delegate) return;
    const auto* block = reinterpret_cast<const std::uint8_t*>(mixPushAudio);
    const std::size_t length = total * sizeof(std::int16_t);
    std::size_t offset = 0;
    do {
        // Below 65536 bytes in one call; longer blocks in whole frames, so no length wraps.
        const std::size_t part = std::min(length - offset, ky::kAudioReceiverMaxDeliveryBytes);
        if (delegate->onReceiveAudioData)
            delegate->onReceiveAudioData(block + offset, static_cast<std::uint16_t>(part));
        offset += part;
    } while (offset < length);
}
