#pragma once
// KYSrceenAudioReceiver: application and microphone audio to 16-bit stereo, resampled in 10 ms blocks,
// mixed, and handed to the delegate once per application buffer. Pushes from any thread are serialised
// by one recursive lock, held while the delegate is called. Its buffers (7.7 MB) read as zero and become
// resident only as far as audio has been written into them.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "RURedOvarazEda/Broadcast/KYScreen/AudioUtil/KYZeroedPages.h"
#include "RURedOvarazEda/Broadcast/KYScreen/AudioUtil/Resampler/kyrtc_audio_resampler.h"
#include "RURedOvarazEda/Broadcast/KYScreen/KYSrceenAudioReceiverDelegate.h"
#include "RURedOvarazEda/Core/KYMutex.h"
#include "RURedOvarazEda/KYExport.h"
#include "RURedOvarazEda/Platform/KYSampleBuffer.h"

namespace ky {
/// Capacity of each of the receiver's buffers, in signed 16-bit samples (2 s of 48 kHz stereo, twice).
inline constexpr std::size_t kAudioReceiverBufferSamples = 384000;
/// The largest delivery: whole stereo frames below the 16-bit byte count (16383 frames, 65532 bytes).
inline constexpr std::size_t kAudioReceiverMaxDeliveryBytes = 65532;
}  // namespace ky

class KY_EXPORT KYSrceenAudioReceiver {
public:
    KYSrceenAudioReceiver();  // init: buffers reading as zero, then setupInit
    ~KYSrceenAudioReceiver();
    KYSrceenAudioReceiver(const KYSrceenAudioReceiver&) = delete;
    KYSrceenAudioReceiver& operator=(const KYSrceenAudioReceiver&) = delete;

    /// Takes the buffer's audio (borrowed for the call) with `type` 0 (application) or 1 (microphone),
    /// resampled to `resampleRate` Hz; an application push delivers one mixed block before it returns.
    /// A block of 65536 bytes or more goes out as consecutive deliveries of whole frames, in order.
    /// A buffer that does not fit the receiver's buffers is dropped with one log line.
    void pushAudioCMSampleBuffer(const ky::SampleBuffer& sampleBuffer, std::uint64_t resampleRate,
                                 std::int64_t type);

    /// Guarded by the push lock: setting the delegate waits for a push in progress on another thread.
    std::weak_ptr<KYSrceenAudioReceiverDelegate> delegate() const;
    void setDelegate(std::weak_ptr<KYSrceenAudioReceiverDelegate> delegate);

protected:
    // The stages below run only under the push lock; they are reachable from subclasses so that tests
    // can look at the stores.
    void setupInit() KY_REQUIRES(lock_);
    void internalPushAudioCMSampleBuffer(const ky::SampleBuffer& sampleBuffer, std::uint64_t resampleRate,
                                         std::int64_t type) KY_REQUIRES(lock_);

    /// Splits `totalSamples` interleaved stereo samples of `sourceBuffer` into the application stream's
    /// pending channels, resamples every complete 10 ms block except the last one pending, and writes
    /// the interleaved result back to `sourceBuffer`. Result: the samples now at its start (out10 * 2 per
    /// block); 0 with nothing changed when a block size is not positive or the result would not fit.
    std::int32_t resampleAppSourceBuffer(std::int16_t* sourceBuffer, std::uint64_t sourceBufferSize,
                                         std::uint64_t totalSamples, std::int32_t inDataSamplesPer10ms,
                                         std::int32_t outDataSamplesPer10ms, std::int32_t channels,
                                         std::int32_t sampleRate, std::int32_t resampleRate)
        KY_REQUIRES(lock_);
    /// The same for the microphone stream, with its own pending channels and resamplers.
    std::int32_t resampleMicSourceBuffer(std::int16_t* sourceBuffer, std::uint64_t sourceBufferSize,
                                         std::uint64_t totalSamples, std::int32_t inDataSamplesPer10ms,
                                         std::int32_t outDataSamplesPer10ms, std::int32_t channels,
                                         std::int32_t sampleRate, std::int32_t resampleRate)
        KY_REQUIRES(lock_);

    // The ten buffers below, each of kAudioReceiverBufferSamples samples, in one block of zero pages.
    ky::ZeroedPages buffers{10 * ky::kAudioReceiverBufferSamples * sizeof(std::int16_t)};
    std::int16_t* buffer(std::size_t index) const {
        return static_cast<std::int16_t*>(buffers.bytes()) + index * ky::kAudioReceiverBufferSamples;
    }

    std::uint64_t dataPointerSize KY_GUARDED_BY(lock_) = 0;
    std::int16_t* const dataPointer KY_PT_GUARDED_BY(lock_) = buffer(0);
    std::int16_t* const appAudio KY_PT_GUARDED_BY(lock_) = buffer(1);
    std::int16_t* const micAudio KY_PT_GUARDED_BY(lock_) = buffer(2);
    std::int64_t appAudioIndex KY_GUARDED_BY(lock_) = 0;
    std::int64_t micAudioIndex KY_GUARDED_BY(lock_) = 0;
    std::int16_t* const mixPushAudio KY_PT_GUARDED_BY(lock_) = buffer(3);
    std::unique_ptr<kyrtc_audio_resampler> resamplerAppLeft KY_GUARDED_BY(lock_);
    std::unique_ptr<kyrtc_audio_resampler> resamplerAppRight KY_GUARDED_BY(lock_);
    std::unique_ptr<kyrtc_audio_resampler> resampleMicLeft KY_GUARDED_BY(lock_);
    std::unique_ptr<kyrtc_audio_resampler> resampleMicRight KY_GUARDED_BY(lock_);
    std::int16_t* const inLeftAppResampleBuffer KY_PT_GUARDED_BY(lock_) = buffer(4);
    std::int16_t* const inRightAppResampleBuffer KY_PT_GUARDED_BY(lock_) = buffer(5);
    std::int32_t inLeftAppResampleBufferIndex KY_GUARDED_BY(lock_) = 0;
    std::int32_t inRightAppResampleBufferIndex KY_GUARDED_BY(lock_) = 0;
    std::int16_t* const inLeftMicResampleBuffer KY_PT_GUARDED_BY(lock_) = buffer(6);
    std::int16_t* const inRightMicResampleBuffer KY_PT_GUARDED_BY(lock_) = buffer(7);
    std::int32_t inLeftMicResampleBufferIndex KY_GUARDED_BY(lock_) = 0;
    std::int32_t inRightMicResampleBufferIndex KY_GUARDED_BY(lock_) = 0;
    std::int16_t* const outLeftResampleBuffer KY_PT_GUARDED_BY(lock_) = buffer(8);
    std::int16_t* const outRightResampleBuffer KY_PT_GUARDED_BY(lock_) = buffer(9);
    std::int32_t outLeftResampleBufferIndex KY_GUARDED_BY(lock_) = 0;
    std::int32_t outRightResampleBufferIndex KY_GUARDED_BY(lock_) = 0;
    /// Stereo pushes whose channels are equal have their left alone resampled, as mono ones do; tests
    /// turn it off to have both channels resampled as the oracle.
    bool resampleEqualChannelsOnce KY_GUARDED_BY(lock_) = true;

private:
    // While a stream has been mono only, or stereo with equal channels, its right channel is its left:
    // the left alone is resampled and the right takes its output. The left block resampled last waits in
    // the right's pending channel (unused meanwhile), so that when the channels part a fresh right
    // resampler is brought to the left's state by that block alone.
    struct RightFollowsLeft {
        bool following = true;
        std::int32_t in10 = 0, out10 = 0, sampleRate = 0, resampleRate = 0;  // of the block kept; 0: none
    };
    // One stream's pending channels and resamplers, so both resampling operations share one body.
    struct ResampleStream {
        std::int16_t* inLeft;
        std::int16_t* inRight;
        std::int32_t& inLeftIndex;
        std::int32_t& inRightIndex;
        std::unique_ptr<kyrtc_audio_resampler>& left;
        std::unique_ptr<kyrtc_audio_resampler>& right;
        RightFollowsLeft& follows;
    };
    ResampleStream stream(std::int64_t type) KY_REQUIRES(lock_);
    /// `channelsEqual`: the right channel of `sourceBuffer` is its left (a mono source, or stereo whose
    /// channels are equal).
    std::int32_t resampleSourceBuffer(ResampleStream stream, std::int16_t* sourceBuffer,
                                      std::uint64_t sourceBufferSize, std::uint64_t totalSamples,
                                      std::int32_t inDataSamplesPer10ms, std::int32_t outDataSamplesPer10ms,
                                      std::int32_t channels, std::int32_t sampleRate,
                                      std::int32_t resampleRate, bool channelsEqual) KY_REQUIRES(lock_);
    void stopFollowing(ResampleStream stream) KY_REQUIRES(lock_);
    void storeMicAudio(std::size_t samples) KY_REQUIRES(lock_);
    void mixAndDeliverAppAudio() KY_REQUIRES(lock_);

    RightFollowsLeft appRightFollows_ KY_GUARDED_BY(lock_);
    RightFollowsLeft micRightFollows_ KY_GUARDED_BY(lock_);
    std::weak_ptr<KYSrceenAudioReceiverDelegate> delegate_ KY_GUARDED_BY(lock_);
    // The push lock, held for a whole intake and the delivery in it; recursive, so a delegate that
    // pushes or asks for its receiver from inside a delivery does not deadlock.
    mutable ky::RecursiveMutex lock_;
};
