#pragma once
// ky::AsioSocket: the asynchronous TCP socket on asio. Operations may be called from any thread; the
// sockets of a process share one asio thread, and every delegate callback is queued on the socket's
// delegate queue (for an accepted connection, its listener's), one at a time, never on the caller's
// thread. The delegate is held weakly: once it is gone, nobody is called. A socket whose last reference
// is gone closes at once and calls nobody; but a disconnect callback, once queued, holds its (closed)
// socket until it has run, so an owner may disconnect and let go of the socket straight away. Closing a
// connection, by disconnect() or by letting go, never waits for the asio thread: the socket is marked
// closed at once and its descriptor is closed on the asio thread shortly after. Only a listener closes
// synchronously, so that its port is free on return. A framing (setFraming) runs on the asio thread,
// and a message it completes holds the socket's reading until the delegate's socketDidReadMessage has
// returned.
//
// Memory follows the bytes that arrive. A connection that has received nothing holds no read buffer;
// the buffer's first receive takes 512 bytes, and each receive that fills its room doubles the next
// one's, up to 64 KiB, so a bounded read never makes it grow much past its bound plus 64 KiB. An
// exact-length read that still misses 64 KiB or more is received in place, into a block that starts at
// 1 MiB (or the length, when smaller) and doubles up to the length as it fills, and becomes the read's
// Data without a copy. That block comes back to the socket when the Data's last copy goes, and the next
// read of that very length is received into it whole (ky::PayloadBlock), so a steady stream of frames
// takes no fresh pages. Receives ask the system without waiting, again at once while each fills its
// whole room; once one finds less, the socket waits until it is readable, and while a payload of up to
// 16 MiB is received in place it has the system wake it only once the rest has arrived (the receive
// low-water mark), not at every piece. Memory to receive into that cannot be had closes the socket with a "No
// memory" error; received bytes that cannot be copied into their read's Data are dropped with one log line,
// the read completing with no bytes and the socket going on. While connected, the socket keeps reading ahead
// a little (up to 64 KiB) even with no read queued, so that it notices the peer's closing. Writes go out with
// one gather write each, head and payload as they are; a write with nothing queued or under way ahead of it
// is sent at once from the writing thread, without waiting, and only what the system does not take then goes
// on from the asio thread. A read or write with a timeout of zero or more seconds that has not completed in
// that time closes the socket with an error; a negative timeout means none; the reads' timeouts share one
// timer wait, re-armed only when a read's deadline comes before it, so a steady stream of reads costs no
// timer update each. A socket is used once: it listens or connects from its first state only, and after it
// closes it stays closed. Its state and work are the Core's (KYAsioSocketCore.h); the process's asio thread
// is ky::AsioLoop's.

#include <memory>

#include "RURedOvarazEda/Platform/KYAsyncSocket.h"

namespace ky {

class AsioSocket final : public AsyncSocket {
public:
    /// A socket that has not listened or connected yet.
    static std::shared_ptr<AsioSocket> make(std::weak_ptr<AsyncSocketDelegate> delegate,
                                            SerialQueuePtr delegateQueue);
    /// Closes the socket at once, without a disconnect callback (there is no socket left to name); the
    /// accept, connect, read and write callbacks still queued for it are skipped. Waits for the asio
    /// thread only for a listener (whose port is then free); a connection's descriptor is closed there
    /// shortly after.
    ~AsioSocket() override;

    /// False with `error` when the socket was used already or the port cannot be had.
    bool acceptOnLoopback(std::uint16_t port, Error* error) override;
    /// False with `error` for an empty host or a used socket. Host names are resolved as well.
    bool connectToHost(const std::string& host, std::uint16_t port, Error* error) override;
    /// The asio thread asks the kernel (ky::tcpPeerOwner) and waits for its answer, which is bounded;
    /// a refusal is logged. False once the socket has listened or connected.
    bool requireSameUserPeer() override;
    /// Reads, like writes, are queued only while connecting or connected. A terminator not found within
    /// the first 16 MiB closes the socket with an error; an empty terminator is refused.
    void readDataToData(const Data& terminator, double timeout, std::int64_t tag) override;
    /// Within its bound the terminator search never reaches the 16 MiB limit.
    void readDataToData(const Data& terminator, double timeout, std::size_t maxLength,
                        std::int64_t tag) override;
    void readDataToLength(std::size_t length, double timeout, std::int64_t tag) override;
    void readData(double timeout, std::int64_t tag) override;
    /// A write that the system takes whole at once, from the writing thread, costs the asio thread no
    /// wake-up; nor does one queued while another is under way, which that one takes up when it
    /// completes. A timeout runs from when the asio thread takes the write up.
    void writeData(const Data& head, const Data& payload, double timeout, std::int64_t tag) override;
    /// Completed writes are counted where they complete: on the writing thread or the asio thread.
    void countWritesOnly() override;
    std::uint64_t writesCompleted() const override;
    /// Always takes it; the framing runs on the asio thread, so it must not wait for anything.
    bool setFraming(std::shared_ptr<AsyncSocketFraming> framing) override;
    /// Closes at once: pending reads and writes are dropped, and no accept, connect, read or write
    /// callback is made any more, also of those queued before but not yet run. socketDidDisconnect
    /// follows with no error, unless the socket never listened or connected, also when the socket is
    /// let go of right after. A listener waits for the asio thread, so that on return its port is free
    /// again; a connection returns without waiting for any other thread, and its descriptor is closed
    /// on the asio thread shortly after.
    void disconnect() override;
    std::string localHost() const override;
    std::uint16_t localPort() const override;
    bool isConnected() const override;

    /// The socket's state and work (KYAsioSocketCore.h), which the asio handlers under way hold.
    struct Core;

private:
    explicit AsioSocket(std::shared_ptr<Core> core) : core_(std::move(core)) {}
    static std::shared_ptr<AsioSocket> wrap(const std::shared_ptr<Core>& core);
    std::shared_ptr<Core> core_;
};

}  // namespace ky
