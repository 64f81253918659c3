// KYScreenShareHost's audio store: the ring that keeps unclaimed audio for the media engine to pull, and
// the lock queue that serialises every use of it.

#include <algorithm>

#include "RURedOvarazEda/Broadcast/KYScreen/AudioUtil/CDataRingBuffer.h"
#include "RURedOvarazEda/Host/KYMessageEntries.h"
#include "RURedOvarazEda/Host/KYScreenShareHost.h"
#include "RURedOvarazEda/Host/KYScreenShareHostState.h"
#include "RURedOvarazEda/Platform/KYLog.h"

using ky::numberEntry;
using ky::payloadOf;
using ky::Value;

namespace {

constexpr const char* kLockQueueLabel = "screen.host.buffer.lock.queue";

// Stored audio beyond this many bytes per (sample rate x channels), 100 s of 16-bit samples, makes a store
// drop the oldest bytes first.
constexpr std::int64_t kBacklogBytesPerRateChannel = 200;

// Whether `held` bytes exceed rate x channels x 200. A negative product never does; one above the ring's
// capacity cannot be exceeded either, which keeps the multiplication in range.
bool exceedsBacklogBound(std::uint32_t held, std::int32_t rate, std::int32_t channels) {
    const std::int64_t perSecond = std::int64_t{rate} * channels;
    return perSecond >= 0 && perSecond <= std::int64_t{ky::kRingBufferMaxCapacity} &&
           std::int64_t{held} > perSecond * kBacklogBytesPerRateChannel;
}

}  // namespace

ky::SerialQueuePtr KYScreenShareHost::buffer_lock_queue() {
    ky::MutexLock lock(state_->lockQueueMutex_);
    if (!state_->buffer_lock_queue_) state_->buffer_lock_queue_ = platform().makeSerialQueue(kLockQueueLabel);
    return state_->buffer_lock_queue_;
}

ky::SerialQueuePtr KYScreenShareHost::existingLockQueue() const {
    ky::MutexLock lock(state_->lockQueueMutex_);
    return state_->buffer_lock_queue_;  // no ring exists without it
}

void KYScreenShareHost::createRingOnLockQueue() {
    state_->onLockQueue_.runsOn(existingLockQueue().get(), __func__);
    if (state_->audioRingBuffer_)
        state_->audioRingBuffer_->Cleanup();
    else
        state_->audioRingBuffer_ = std::make_unique<CDataRingBuffer>(ky::kRingBufferMaxCapacity);
    state_->audioRingBuffer_->Reset();
}

void KYScreenShareHost::emptyRingOnLockQueue() {
    state_->onLockQueue_.runsOn(existingLockQueue().get(), __func__);
    if (!state_->audioRingBuffer_) return;
    state_->audioRingBuffer_->Cleanup();
    state_->audioRingBuffer_->Reset();
    state_->counters_->ringHolds(0);
}

void KYScreenShareHost::createShareAudioObject() {
    buffer_lock_queue()->sync([this] { createRingOnLockQueue(); });
}

void KYScreenShareHost::freeShareAudioObject() {
    auto queue = existingLockQueue();
    if (!queue) return;
    queue->sync([this, &queue] {
        state_->onLockQueue_.runsOn(queue.get(), "freeShareAudioObject");
        if (state_->audioRingBuffer_) {
            state_->audioRingBuffer_->Cleanup();
            state_->audioRingBuffer_.reset();
            state_->counters_->ringHolds(0);
        }
        std::vector<std::uint8_t>().swap(state_->tempBuffer_);
    });
}

void KYScreenShareHost::storeAudioData(const Value& message) {
    const auto rate = numberEntry<std::int32_t>(message[KYScreenShareAudioSampleRateKey]);
    const auto channels = numberEntry<std::int32_t>(message[KYScreenShareAudioChannelsPerFrameKey]);
    const ky::Data* found = payloadOf(message);
    const ky::Data payload = found ? *found : ky::Data();
    // The reader bounds every payload far below 4 GiB, so its length fits the ring's 32-bit lengths.
    const auto length = static_cast<std::uint32_t>(payload.size());
    const ky::SerialQueuePtr queue = buffer_lock_queue();
    queue->sync([&] {
        state_->onLockQueue_.runsOn(queue.get(), "storeAudioData");
        if (!state_->audioRingBuffer_) createRingOnLockQueue();
        if (rate != state_->audioSampleRate_ || channels != state_->audioChannels_)
            emptyRingOnLockQueue();  // old format out
        state_->audioSampleRate_ = rate;
        state_->audioChannels_ = channels;
        const std::uint32_t held = state_->audioRingBuffer_->GetTotalDataLength();
        if (exceedsBacklogBound(held, rate, channels)) {
            // Room for the new payload at the expense of the oldest bytes (never more than are held).
            std::uint32_t discard = std::min(length, held);
            if (state_->tempBuffer_.size() < discard) state_->tempBuffer_.resize(discard);
            state_->audioRingBuffer_->FetchData(state_->tempBuffer_.data(), discard);
        }
        const std::int64_t result = state_->audioRingBuffer_->StoreData(payload.bytes(), length);
        state_->counters_->ringHolds(state_->audioRingBuffer_->GetTotalDataLength());
        if (result != 0) KYLog("store data buffer failed:%ld", result);
    });
}

std::int32_t KYScreenShareHost::audioSampleRate() const {
    std::int32_t rate = 0;
    if (auto queue = existingLockQueue())
        queue->sync([&] {
            state_->onLockQueue_.runsOn(queue.get(), "audioSampleRate");
            rate = state_->audioSampleRate_;
        });
    return rate;
}

std::int32_t KYScreenShareHost::audioChannels() const {
    std::int32_t channels = 0;
    if (auto queue = existingLockQueue())
        queue->sync([&] {
            state_->onLockQueue_.runsOn(queue.get(), "audioChannels");
            channels = state_->audioChannels_;
        });
    return channels;
}

bool KYScreenShareHost::pullAudioData(std::uint8_t** data, std::int32_t length, std::int32_t* sampleRate,
                                      std::int32_t* channels) {
    auto queue = existingLockQueue();
    if (!queue) {
        state_->counters_->pulled(false);  // nothing was ever stored
        return false;
    }
    bool delivered = false;
    queue->sync([&] {
        state_->onLockQueue_.runsOn(queue.get(), "pullAudioData");
        if (!state_->audioRingBuffer_) return;
        if (sampleRate) *sampleRate = state_->audioSampleRate_;
        if (channels) *channels = state_->audioChannels_;
        if (!data || length < 0) return;
        std::uint32_t n = static_cast<std::uint32_t>(length);
        delivered =
            state_->audioRingBuffer_->FetchData(*data, n) == 0 && n == static_cast<std::uint32_t>(length);
        state_->counters_->ringHolds(state_->audioRingBuffer_->GetTotalDataLength());
    });
    state_->counters_->pulled(delivered);
    return delivered;
}
