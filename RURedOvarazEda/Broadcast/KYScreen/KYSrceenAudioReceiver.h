#pragma once
// KYSrceenAudioReceiver: application and microphone audio to 16-bit stereo, resampled in 10 ms blocks,
// mixed, and handed to the delegate once per application buffer. Pushes from any thread are serialised
// by one recursive lock, held while the delegate is called. About 7.7 MB: create it with make_shared.

#include <cstdint>
#include <memory>

#include "Broadcast/KYScreen/KYSrceenAudioReceiverDelegate.h"
#include "Platform/KYSampleBuffer.h"

class KYSrceenAudioReceiver {
  public:
    KYSrceenAudioReceiver();  // init: zero-filled, then setupInit
    ~KYSrceenAudioReceiver();
    KYSrceenAudioReceiver(const KYSrceenAudioReceiver&) = delete;
    KYSrceenAudioReceiver& operator=(const KYSrceenAudioReceiver&) = delete;

    /// Takes the buffer's audio (borrowed for the call) with `type` 0 (application) or 1 (microphone),
    /// resampled to `resampleRate` Hz; an application push delivers one mixed block before it returns.
    void pushAudioCMSampleBuffer(const ky::SampleBuffer& sampleBuffer, std::uint64_t resampleRate,
                                 std::int64_t type);

    std::weak_ptr<KYSrceenAudioReceiverDelegate> delegate() const;
    void setDelegate(std::weak_ptr<KYSrceenAudioReceiverDelegate> delegate);
};
