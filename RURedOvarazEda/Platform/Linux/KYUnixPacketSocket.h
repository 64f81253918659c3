#pragma once
// ky::UnixPacketSocket: the packet socket as a Unix SOCK_SEQPACKET socket on the process's asio thread
// (ky::AsioLoop), which waits for it to be readable and then receives without waiting. Sends go out from
// the sending thread itself, never waiting: a packet the system cannot take at once is not sent (Full).
// The peer's credentials are the kernel's (SO_PEERCRED), asked once the connection is up; a region
// passed along is a memfd (SCM_RIGHTS), handed on as a ky::PassedMemfd. A listener accepts its next
// connection only once the delegate has taken the last; each connection's packets are read one after
// another, the next only once the delegate has returned from the last. Closing never waits for the asio
// thread: the socket is marked closed at once (a connection is shut down, so the other end learns of it
// at once), and its descriptor is closed when the last handler holding it has gone.

#include <memory>

#include "RURedOvarazEda/Platform/KYPacketSocket.h"

namespace ky {

class UnixPacketSocket final : public PacketSocket, public std::enable_shared_from_this<UnixPacketSocket> {
public:
    /// A socket that has not listened or connected yet.
    static std::shared_ptr<UnixPacketSocket> make(std::weak_ptr<PacketSocketDelegate> delegate,
                                                  SerialQueuePtr delegateQueue);
    ~UnixPacketSocket() override;

    bool listen(const std::string& path, Error* error) override;
    bool connect(const std::string& path, Error* error) override;
    std::optional<PeerCredentials> peerCredentials() const override;
    PacketSendResult send(const Data& head, const Data& payload, const WritableSharedRegion* region) override;
    void close() override;
    bool isOpen() const override;

    struct Core;

private:
    explicit UnixPacketSocket(std::shared_ptr<Core> core);
    const std::shared_ptr<Core> core_;
};

}  // namespace ky
