#pragma once
// ky::PacketSocket: a local sequenced-packet connection between two processes of one machine, the
// shared-memory transport's link: whole packets (never split or merged, in order), a shared region passed
// along with a packet, and who runs the process at the other end. Every delegate callback runs on the
// socket's delegate queue, one at a time, never on the caller's thread; a received packet may reach the
// delegate on the socket's own thread as a closure of the idle delegate queue (SerialQueue::runIfIdle),
// still in order, and the next packet is read only once the delegate has returned. Operations may be called
// from any thread. Made by ky::Platform::makePacketSocket.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "RURedOvarazEda/Core/KYData.h"
#include "RURedOvarazEda/Core/KYError.h"
#include "RURedOvarazEda/KYExport.h"
#include "RURedOvarazEda/Platform/KYSerialQueue.h"
#include "RURedOvarazEda/Platform/KYSharedMemory.h"

namespace ky {

/// The largest packet a socket sends or receives, head and payload together: an audio block with its
/// header fits many times over.
inline constexpr std::size_t kMaxPacketBytes = 131072;

/// Who ran the process at the other end when the connection was made (the system's word, not the peer's).
struct PeerCredentials {
    std::int64_t pid = 0;
    std::int64_t uid = 0;
};

/// One packet received, with the region passed along with it, if any.
struct ReceivedPacket {
    Data bytes;
    std::unique_ptr<PassedRegion> region;
};

class PacketSocket;
using PacketSocketPtr = std::shared_ptr<PacketSocket>;

/// The packet socket's delegate. Held weakly by every socket.
class KY_EXPORT PacketSocketDelegate {
public:
    virtual ~PacketSocketDelegate() = default;
    /// A listener accepted `peer`, which has the listener's delegate and delegate queue and whose peer
    /// credentials are known. The listener accepts its next connection, and `peer` reads its first
    /// packet, only after this has returned; a peer the delegate keeps no reference to closes.
    virtual void packetSocketDidAccept(PacketSocket& listener, const PacketSocketPtr& peer) {
        (void)listener, (void)peer;
    }
    /// A packet arrived; the delegate may take its region.
    virtual void packetSocketDidReceive(PacketSocket& sock, ReceivedPacket& packet) {
        (void)sock, (void)packet;
    }
    /// The connection ended from the other end or by an error (a packet too large, more than one region
    /// passed with one, a failed read); never after a local close().
    virtual void packetSocketDidClose(PacketSocket& sock, const Error& error) { (void)sock, (void)error; }
};

enum class PacketSendResult {
    Sent,
    Full,      // the system would have to wait to take it: nothing was sent
    Closed,    // not connected, or the connection has ended
    TooLarge,  // more than kMaxPacketBytes, or empty
};

class KY_EXPORT PacketSocket {
public:
    /// Dropping the last reference closes the socket as close() does.
    virtual ~PacketSocket() = default;

    /// Listens at `path`, a socket file made 0600 (a stale socket file there is replaced; anything else
    /// is not). False with `error` set on failure, also when the socket already listens or connects.
    virtual bool listen(const std::string& path, Error* error) = 0;
    /// Connects to the listener at `path` at once: on true the connection is up, its peer credentials
    /// are known, and reading has begun. False with `error` set when nobody listens there, the listener's
    /// backlog is full, or the socket already listens or connects.
    virtual bool connect(const std::string& path, Error* error) = 0;
    /// The other end's credentials: for a connection, its process; for a connect, the listener's. Nothing
    /// before a connection is up.
    virtual std::optional<PeerCredentials> peerCredentials() const = 0;

    /// Sends `head` then `payload` as one packet, with `region` passed along when given (the receiver gets
    /// its own reference; the region must be one this platform's SharedMemory made). Never waits.
    virtual PacketSendResult send(const Data& head, const Data& payload,
                                  const WritableSharedRegion* region = nullptr) = 0;

    /// Closes at once; from its return on no callback runs (those queued before are skipped). A
    /// listener's socket file is removed.
    virtual void close() = 0;
    /// True from a successful listen or connect until the connection ends or close().
    virtual bool isOpen() const = 0;
};

}  // namespace ky
