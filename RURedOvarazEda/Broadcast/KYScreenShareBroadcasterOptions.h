#pragma once
// KYScreenShareBroadcasterOptions: what the embedding extension chooses for a broadcast. The broadcaster
// keeps the very object it was given. It reads the plain members once, when it is made; enableDebug,
// frameRate and targetFrameSize it reads again on every sample, so those three are accessors that may be
// called from any thread while a broadcast runs, and a change acts on the following samples.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "RURedOvarazEda/Core/KYMutex.h"
#include "RURedOvarazEda/Core/KYSize.h"
#include "RURedOvarazEda/KYExport.h"

class KY_EXPORT KYScreenShareBroadcasterOptions {
public:
    /// Frame rate 30, sample rate 44100; everything else zero, false or nil.
    KYScreenShareBroadcasterOptions();
    KYScreenShareBroadcasterOptions(const KYScreenShareBroadcasterOptions&) = delete;
    KYScreenShareBroadcasterOptions& operator=(const KYScreenShareBroadcasterOptions&) = delete;

    /// The app group: the suite name of the shared settings the host publishes its address in (a copy).
    std::optional<std::string> appGroup;
    /// Audio is sent at all.
    bool needAudioSampleBuffer = false;
    /// The microphone is mixed into the application audio (only together with needAudioSampleBuffer).
    bool needMicAudioSampleBuffer = false;
    /// Sample rate in Hz of the audio sent; the broadcaster raises 16000 or less to 44100.
    std::int32_t desiredSampleRate = 44100;
    /// Send through shared memory where the host offers it (and the platform has it), else over
    /// loopback TCP as always; off unless asked for, so TCP stays what a broadcaster speaks. A failure on
    /// the shared path falls back to TCP at once. Read at each connection to the host.
    bool useSharedMemory = false;

    /// Debug mode: dial 127.0.0.1 port 8982 at once instead of waiting for the host, and no memory guard.
    bool enableDebug() const { return enableDebug_.load(std::memory_order_relaxed); }
    void setEnableDebug(bool enableDebug) { enableDebug_.store(enableDebug, std::memory_order_relaxed); }

    /// The range of frameRate: no broadcaster sends more than kMaxFrameRate frames a second.
    static constexpr std::uint64_t kMinFrameRate = 5;
    static constexpr std::uint64_t kMaxFrameRate = 30;
    /// Frames per second let through, always within kMinFrameRate...kMaxFrameRate: the setter stores
    /// 5 or less as 5 and 30 or more as 30.
    std::uint64_t frameRate() const { return frameRate_.load(std::memory_order_relaxed); }
    void setFrameRate(std::uint64_t frameRate);

    /// Requested size of the video sent; a side of 0 keeps the screen's (the conversion decides).
    ky::Size targetFrameSize() const;
    void setTargetFrameSize(ky::Size targetFrameSize);

private:
    std::atomic<bool> enableDebug_{false};
    std::atomic<std::uint64_t> frameRate_{0};
    mutable ky::Mutex sizeMutex_;  // two doubles do not fit one lock-free atomic
    ky::Size targetFrameSize_ KY_GUARDED_BY(sizeMutex_);
};
