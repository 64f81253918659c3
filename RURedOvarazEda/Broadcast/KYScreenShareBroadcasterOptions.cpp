/*
 * Holds the options that may change during a broadcast: the size is copied whole under a lock, so
 * a reader never pairs one setting's width with another's height, and the rate is clamped before
 * it is stored.
 */
#include "RURedOvarazEda/Broadcast/KYScreenShareBroadcasterOptions.h"

#include <algorithm>

KYScreenShareBroadcasterOptions::KYScreenShareBroadcasterOptions() {
    // The field itself starts at 0, below the permitted range.
    setFrameRate(kMaxFrameRate);
}

ky::Size KYScreenShareBroadcasterOptions::targetFrameSize() const {
    ky::MutexLock lock(sizeMutex_);
    return targetFrameSize_;
}

void KYScreenShareBroadcasterOptions::setTargetFrameSize(ky::Size targetFrameSize) {
    ky::MutexLock lock(sizeMutex_);
    targetFrameSize_ = targetFrameSize;
}

void KYScreenShareBroadcasterOptions::setFrameRate(std::uint64_t frameRate) {
    frameRate_.store(std::clamp(frameRate, kMinFrameRate, kMaxFrameRate), std::memory_order_relaxed);
}
