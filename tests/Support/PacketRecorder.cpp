/*
 * Delegate callbacks and the test's waits meet over one mutex and one condition variable: each
 * callback appends what it was told, then wakes the waiters, whose predicates look at the lists
 * again. Packets and regions are appended together, so an index means the same packet in both.
 * Accepted connections and regions leave the recorder when taken; packets and closes stay, so
 * later waits still see them.
 */
#include "Support/PacketRecorder.h"

#include "Support/Eventually.h"

namespace ky::test {

void PacketRecorder::packetSocketDidAccept(PacketSocket& listener, const PacketSocketPtr& peer) {
    (void)listener;
    std::lock_guard<std::mutex> lock(mutex_);
    callbackThreads_.push_back(std::this_thread::get_id());
    accepted_.push_back(peer);
    credentialsAtAccept_.push_back(peer->peerCredentials());
    changed_.notify_all();
}

void PacketRecorder::packetSocketDidReceive(PacketSocket& sock, ReceivedPacket& packet) {
    (void)sock;
    std::unique_lock<std::mutex> lock(mutex_);
    // The wait gives up the mutex, so release() and the test's queries can run while a packet is
    // held. It is bounded: once the patience runs out, the packet is recorded even though held_ is
    // still true.
    changed_.wait_for(lock, kPatience, [this] { return !held_; });
    callbackThreads_.push_back(std::this_thread::get_id());
    packets_.emplace_back(packet.bytes.view());
    regions_.push_back(std::move(packet.region));
    changed_.notify_all();
}

void PacketRecorder::packetSocketDidClose(PacketSocket& sock, const Error& error) {
    (void)sock;
    std::lock_guard<std::mutex> lock(mutex_);
    callbackThreads_.push_back(std::this_thread::get_id());
    closes_.push_back(error);
    changed_.notify_all();
}

PacketSocketPtr PacketRecorder::takeAccepted() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, kPatience, [this] { return !accepted_.empty(); })) return nullptr;
    PacketSocketPtr first = accepted_.front();
    accepted_.erase(accepted_.begin());
    return first;
}

bool PacketRecorder::waitForPackets(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] { return packets_.size() >= count; });
}

std::optional<Error> PacketRecorder::waitForClose() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, kPatience, [this] { return !closes_.empty(); })) return std::nullopt;
    // The close is not consumed, so a second call returns the same first error at once.
    return closes_.front();
}

std::vector<std::string> PacketRecorder::packets() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return packets_;
}

std::unique_ptr<PassedRegion> PacketRecorder::takeRegion(std::size_t index) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Moving out leaves a null slot in place, so later indexes keep their meaning and a second
    // take of the same region gives null.
    return index < regions_.size() ? std::move(regions_[index]) : nullptr;
}

std::size_t PacketRecorder::closes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return closes_.size();
}

std::vector<std::optional<PeerCredentials>> PacketRecorder::credentialsAtAccept() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return credentialsAtAccept_;
}

std::vector<std::thread::id> PacketRecorder::callbackThreads() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return callbackThreads_;
}

void PacketRecorder::hold() {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = true;
}

void PacketRecorder::release() {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = false;
    changed_.notify_all();
}

}  // namespace ky::test
