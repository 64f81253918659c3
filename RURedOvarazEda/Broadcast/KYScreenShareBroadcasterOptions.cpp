#include "Broadcast/KYScreenShareBroadcasterOptions.h"

#include <algorithm>

namespace {
constexpr std::uint64_t kMinFrameRate = 5;
constexpr std::uint64_t kMaxFrameRate = 30;
}  // namespace

KYScreenShareBroadcasterOptions::KYScreenShareBroadcasterOptions() {
    setFrameRate(kMaxFrameRate);
}

std::optional<std::string> KYScreenShareBroadcasterOptions::appGroup() const {
    std::lock_guard lock(mutex_);
    return appGroup_;
}

void KYScreenShareBroadcasterOptions::setAppGroup(std::optional<std::string> appGroup) {
    std::lock_guard lock(mutex_);
    appGroup_ = std::move(appGroup);
}

ky::Size KYScreenShareBroadcasterOptions::targetFrameSize() const {
    std::lock_guard lock(mutex_);
    return targetFrameSize_;
}

void KYScreenShareBroadcasterOptions::setTargetFrameSize(ky::Size targetFrameSize) {
    std::lock_guard lock(mutex_);
    targetFrameSize_ = targetFrameSize;
}

void KYScreenShareBroadcasterOptions::setFrameRate(std::uint64_t frameRate) {
    frameRate_.store(std::clamp(frameRate, kMinFrameRate, kMaxFrameRate), std::memory_order_relaxed);
}
