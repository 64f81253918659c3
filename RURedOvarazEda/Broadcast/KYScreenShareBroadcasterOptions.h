#pragma once
// KYScreenShareBroadcasterOptions: what the embedding extension chooses for a broadcast. The broadcaster
// keeps the very object it was given and reads enableDebug, frameRate and targetFrameSize again on every
// sample, so those may be changed from any thread while a broadcast runs and act on the following samples;
// the others are read once, when the broadcaster is made. Every accessor is safe from any thread.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "Core/KYSize.h"

class KYScreenShareBroadcasterOptions {
  public:
    /// Frame rate 30, sample rate 44100; everything else zero, false or nil.
    KYScreenShareBroadcasterOptions();
    KYScreenShareBroadcasterOptions(const KYScreenShareBroadcasterOptions&) = delete;
    KYScreenShareBroadcasterOptions& operator=(const KYScreenShareBroadcasterOptions&) = delete;

    /// The app group: the suite name of the shared settings the host publishes its address in. Kept as a
    /// copy.
    std::optional<std::string> appGroup() const;
    void setAppGroup(std::optional<std::string> appGroup);

    /// Debug mode: dial 127.0.0.1 port 8982 at once instead of waiting for the host, and no memory guard.
    bool enableDebug() const { return enableDebug_.load(std::memory_order_relaxed); }
    void setEnableDebug(bool enableDebug) { enableDebug_.store(enableDebug, std::memory_order_relaxed); }

    /// Requested size of the video sent; a side of 0 keeps the screen's (the conversion decides).
    ky::Size targetFrameSize() const;
    void setTargetFrameSize(ky::Size targetFrameSize);

    /// Frames per second let through, always within 5...30: the setter stores 5 or less as 5 and 30 or more
    /// as 30.
    std::uint64_t frameRate() const { return frameRate_.load(std::memory_order_relaxed); }
    void setFrameRate(std::uint64_t frameRate);

    /// Audio is sent at all.
    bool needAudioSampleBuffer() const { return needAudioSampleBuffer_.load(std::memory_order_relaxed); }
    void setNeedAudioSampleBuffer(bool need) {
        needAudioSampleBuffer_.store(need, std::memory_order_relaxed);
    }

    /// The microphone is mixed into the application audio (only together with needAudioSampleBuffer).
    bool needMicAudioSampleBuffer() const {
        return needMicAudioSampleBuffer_.load(std::memory_order_relaxed);
    }
    void setNeedMicAudioSampleBuffer(bool need) {
        needMicAudioSampleBuffer_.store(need, std::memory_order_relaxed);
    }

    /// Sample rate in Hz of the audio sent; the broadcaster raises 16000 or less to 44100.
    std::int32_t desiredSampleRate() const { return desiredSampleRate_.load(std::memory_order_relaxed); }
    void setDesiredSampleRate(std::int32_t rate) {
        desiredSampleRate_.store(rate, std::memory_order_relaxed);
    }

  private:
    mutable std::mutex mutex_;  // guards the two members that do not fit one atomic
    std::optional<std::string> appGroup_;
    ky::Size targetFrameSize_;
    std::atomic<bool> enableDebug_{false};
    std::atomic<std::uint64_t> frameRate_{0};
    std::atomic<bool> needAudioSampleBuffer_{false};
    std::atomic<bool> needMicAudioSampleBuffer_{false};
    std::atomic<std::int32_t> desiredSampleRate_{44100};
};
