#pragma once
// An in-process stand-in for the packet socket and shared memory, for logic tests: sockets listen and
// connect by path in the network's own registry (no file is made), and regions are heap blocks
// (HeapSharedMemory) passed by reference. It keeps the whole packet socket contract: whole packets in
// order, every callback on the delegate queue and none on the caller's thread (the network has a thread
// of its own that hands each one on, as the real socket's system thread does), Full once the peer holds
// kInboxPackets packets or kInboxBytes bytes it has not read, credentials of this process. Deterministic:
// Full comes at the same packet every run, whatever the machine. Any thread.

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "RURedOvarazEda/Platform/KYPlatform.h"
#include "Support/HeapRegion.h"

namespace ky::test {

class InProcessPacketNetwork : public std::enable_shared_from_this<InProcessPacketNetwork> {
public:
    /// What a connection holds unread before its sender is told Full: the bytes of a Unix socket's
    /// default buffer, which takes fewer packets since it counts the kernel's own cost of each too.
    static constexpr std::size_t kInboxPackets = 256;
    static constexpr std::size_t kInboxBytes = 212992;
    /// Connections waiting for their listener to accept them before a connect is refused.
    static constexpr std::size_t kListenBacklog = 16;

    static std::shared_ptr<InProcessPacketNetwork> make();

    PacketSocketPtr makeSocket(std::weak_ptr<PacketSocketDelegate> delegate, SerialQueuePtr delegateQueue);
    /// Puts this network's sockets, its shared memory and paths of its own into `platform`.
    void install(Platform& platform);
    /// Leaves `path` as a listener that ended without closing leaves its socket file: taken, nobody
    /// listening.
    void leaveStale(const std::string& path);

    const std::shared_ptr<HeapSharedMemory> memory = std::make_shared<HeapSharedMemory>();

    struct Core;

private:
    InProcessPacketNetwork();

    const SerialQueuePtr wire_;                             // hands every callback on to the delegate queues
    std::mutex mutex_;                                      // guards the registry and every socket's state
    std::map<std::string, std::weak_ptr<Core>> listeners_;  // an expired one is stale
    std::size_t pathsMade_ = 0;
};

}  // namespace ky::test
