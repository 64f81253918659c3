#pragma once
// A packet socket delegate that keeps what it is told: the connections accepted, the packets received
// (with the region passed, still unmapped) and the closes. It may hold its first packets until let go, so
// that the socket stops reading. Any thread; the waits are bounded by the tests' patience.

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "RURedOvarazEda/Platform/KYPacketSocket.h"

namespace ky::test {

class PacketRecorder final : public PacketSocketDelegate {
public:
    void packetSocketDidAccept(PacketSocket& listener, const PacketSocketPtr& peer) override;
    void packetSocketDidReceive(PacketSocket& sock, ReceivedPacket& packet) override;
    void packetSocketDidClose(PacketSocket& sock, const Error& error) override;

    /// The first connection accepted and not taken yet; null when none came within the patience.
    PacketSocketPtr takeAccepted();
    /// Waits until `count` packets in all have come; false when they did not within the patience.
    bool waitForPackets(std::size_t count);
    /// Waits for a close; its error, nothing when none came within the patience.
    std::optional<Error> waitForClose();
    std::vector<std::string> packets() const;
    /// The region passed with packet `index`, taken from the recorder.
    std::unique_ptr<PassedRegion> takeRegion(std::size_t index);
    std::size_t closes() const;
    /// Each accepted connection's peer credentials as they stood when the delegate heard of it.
    std::vector<std::optional<PeerCredentials>> credentialsAtAccept() const;
    /// The thread each callback ran on, in the order they ran.
    std::vector<std::thread::id> callbackThreads() const;

    /// While held, each packet's delivery waits until release(): the socket then reads no further.
    void hold();
    void release();

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<PacketSocketPtr> accepted_;
    std::vector<std::optional<PeerCredentials>> credentialsAtAccept_;
    std::vector<std::string> packets_;
    std::vector<std::unique_ptr<PassedRegion>> regions_;
    std::vector<Error> closes_;
    std::vector<std::thread::id> callbackThreads_;
    bool held_ = false;
};

}  // namespace ky::test
