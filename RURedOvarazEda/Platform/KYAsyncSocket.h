#pragma once
// ky::AsyncSocket: the asynchronous TCP socket library. Every delegate callback of a socket, and of the
// connections a listener accepts, runs on the socket's delegate queue, one at a time, never on the
// caller's thread, except a framing's (see AsyncSocketFraming). Operations may be called from any thread.
// A framed message may reach the delegate on the socket's own thread, as a closure of an idle delegate
// queue (SerialQueue::runIfIdle): still on the queue, in order, one at a time.
// Made by ky::Platform::makeSocket.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "RURedOvarazEda/Core/KYData.h"
#include "RURedOvarazEda/Core/KYError.h"
#include "RURedOvarazEda/Core/KYErrorDomains.h"
#include "RURedOvarazEda/Core/KYValue.h"
#include "RURedOvarazEda/KYExport.h"
#include "RURedOvarazEda/Platform/KYSerialQueue.h"

namespace ky {

/// The socket library's CR LF terminator: the two bytes 0x0D 0x0A.
KY_EXPORT const Data& CRLFData();

/// User-info key of OtherUser: the peer's uid, an integer.
inline constexpr const char* kPeerUidKey = "peerUid";
/// The error of a peer the check refused: OtherUser naming `peerUid` (in its description and under
/// kPeerUidKey), or OwnerUnknown when the peer's owner could not be found.
KY_EXPORT Error peerCheckError(std::optional<std::int64_t> peerUid);

class AsyncSocket;
using AsyncSocketPtr = std::shared_ptr<AsyncSocket>;

/// The socket library's delegate. Held weakly by every socket.
class KY_EXPORT AsyncSocketDelegate {
public:
    virtual ~AsyncSocketDelegate() = default;
    /// A listener accepted `newSocket`, which has the listener's delegate and delegate queue. The
    /// listener accepts its next connection only after this has returned, so connections arriving faster
    /// than the delegate takes them wait in the system's backlog, not on the delegate queue.
    virtual void socketDidAcceptNewSocket(AsyncSocket& sock, const AsyncSocketPtr& newSocket) {
        (void)sock, (void)newSocket;
    }
    virtual void socketDidConnectToHost(AsyncSocket& sock, const std::string& host, std::uint16_t port) {
        (void)sock, (void)host, (void)port;
    }
    /// The connection ended (or a connect failed later); `error` is empty for a local disconnect.
    virtual void socketDidDisconnect(AsyncSocket& sock, const std::optional<Error>& error) {
        (void)sock, (void)error;
    }
    virtual void socketDidReadData(AsyncSocket& sock, const Data& data, std::int64_t tag) {
        (void)sock, (void)data, (void)tag;
    }
    virtual void socketDidWriteData(AsyncSocket& sock, std::int64_t tag) { (void)sock, (void)tag; }
    /// A message that the socket's framing completed (AsyncSocket::setFraming).
    virtual void socketDidReadMessage(AsyncSocket& sock, const Value& message) { (void)sock, (void)message; }
};

/// Turns a connection's completed reads into messages on the socket's own thread, so that a message made
/// of several reads (a header line, then its payload) reaches the delegate queue in one hand-off at most
/// instead of one round trip per read.
class KY_EXPORT AsyncSocketFraming {
public:
    virtual ~AsyncSocketFraming() = default;
    /// One read completed, in place of socketDidReadData: on the socket's own thread, one completion at a
    /// time, in order. It must not block or call the delegate; it may queue reads on `sock` (served in
    /// order after those queued already) and disconnect it. A message returned goes to the delegate's
    /// socketDidReadMessage on the delegate queue (at once on this thread when the queue is idle, else in
    /// turn on the queue's thread), and the reads queued meanwhile are served only once that has
    /// returned: a slow delegate slows reading and skips nothing, and while it runs on the socket's thread
    /// that thread's other sockets wait too.
    virtual std::optional<Value> didReadData(AsyncSocket& sock, const Data& data, std::int64_t tag) = 0;
};

class KY_EXPORT AsyncSocket {
public:
    /// Dropping the last reference closes the socket as disconnect() does, with no callback at all.
    virtual ~AsyncSocket() = default;

    /// Listens on 127.0.0.1; port 0 lets the system choose. False with `error` set on failure (the port
    /// is taken, or the socket already listens or connects).
    virtual bool acceptOnLoopback(std::uint16_t port, Error* error) = 0;
    /// Connects with no timeout. An immediate refusal is false with `error`; otherwise the outcome
    /// arrives later as socketDidConnectToHost or socketDidDisconnect.
    virtual bool connectToHost(const std::string& host, std::uint16_t port, Error* error) = 0;
    /// From now on a connect made by this socket goes through only to a peer socket owned by this
    /// process's effective user: once the connection is set up, and before socketDidConnectToHost is
    /// called or any write queued goes out, the socket asks the system which user owns the socket at the
    /// other end; a peer of another user, or one whose owner cannot be found (a peer on another machine,
    /// say), is closed with its writes dropped (never counted), and socketDidDisconnect follows with a
    /// peerCheckError (OtherUser with the uid under kPeerUidKey and a description naming it, or
    /// OwnerUnknown). Call before connectToHost; any thread. False when the socket cannot check, also
    /// once it has listened or connected, in which case nothing changed.
    virtual bool requireSameUserPeer() = 0;

    // Reads are served one after another in the order queued; socketDidReadData brings the bytes with
    // the read's tag. A negative timeout means none; a read not done within a timeout of 0 or more
    // seconds closes the socket with an error. A read whose bytes arrived but cannot be had in memory
    // completes with no bytes (a read never completes empty otherwise): they are dropped, logged, and
    // the reads after it go on from the bytes that follow.

    /// Reads up to and including `terminator`; an empty terminator is refused: nothing queued, no callback.
    virtual void readDataToData(const Data& terminator, double timeout, std::int64_t tag) = 0;
    /// The same with a bound on what one read may buffer: when `maxLength` bytes have arrived and the
    /// terminator does not end within them, completes with exactly those `maxLength` bytes (a terminator
    /// may then be split between this completion and the next); the rest stays for the next read.
    /// A `maxLength` of 0 means no bound.
    virtual void readDataToData(const Data& terminator, double timeout, std::size_t maxLength,
                                std::int64_t tag) = 0;
    /// Reads exactly `length` bytes; a length of 0 is refused: nothing queued, no callback.
    virtual void readDataToLength(std::size_t length, double timeout, std::int64_t tag) = 0;
    /// Reads whatever has arrived, at least one byte.
    virtual void readData(double timeout, std::int64_t tag) = 0;

    /// Queues `head` then `payload` as one whole write (a gather write: neither is copied). Writes go out
    /// whole in the order issued, also from several threads; while connecting they wait; on a socket
    /// that is neither connecting nor connected they are discarded; an empty write is ignored. Each
    /// write that went out is counted (writesCompleted) and told by socketDidWriteData, unless the
    /// socket only counts them (countWritesOnly); the timeout is as for reads.
    virtual void writeData(const Data& head, const Data& payload, double timeout, std::int64_t tag) = 0;
    void writeData(const Data& data, double timeout, std::int64_t tag) {
        writeData(data, Data(), timeout, tag);
    }

    /// From now on, for the rest of the socket's life, the writes that go out are only counted, where
    /// they complete (on the socket's own thread, or on the writing thread itself when the socket sends
    /// from there), and no longer told by socketDidWriteData: for an owner that needs no more than how
    /// many went out, this takes a hand-off to the delegate queue off every write. Write callbacks queued
    /// before the call may still run. Any thread; calling it again changes nothing.
    virtual void countWritesOnly() = 0;
    /// How many writes went out whole since the socket was made, whether told or only counted; any
    /// thread. Writes go out in the order queued, so a count of n means the first n writes queued (not
    /// counting the ignored and the discarded ones) went out. The count rises before a write's
    /// socketDidWriteData is queued. A write dropped by a disconnect or a failure is never counted, also
    /// when its bytes had reached the system already: once disconnect() has returned, or
    /// socketDidDisconnect is called, the count changes no more.
    virtual std::uint64_t writesCompleted() const = 0;

    /// The reads queued from now on complete through `framing` (null: through socketDidReadData again).
    /// False, and nothing changed, when the socket cannot run one: its reads then keep completing through
    /// socketDidReadData. The socket holds the framing while a read queued with it is outstanding.
    virtual bool setFraming(std::shared_ptr<AsyncSocketFraming> framing) {
        (void)framing;
        return false;
    }

    /// Closes at once and returns without waiting for another thread: pending reads and writes are
    /// dropped, and from then on the socket makes no callback but socketDidDisconnect (no error), which
    /// follows on the delegate queue unless the socket never listened or connected or is closed
    /// already; callbacks queued before but not yet run are skipped. A listener's port is free on
    /// return; a connection's descriptor may be released shortly after, on the socket's own thread.
    virtual void disconnect() = 0;

    /// The local address as text, empty when not open.
    virtual std::string localHost() const = 0;
    /// The local port, 0 when not open.
    virtual std::uint16_t localPort() const = 0;
    /// False from the end of the connection on; an end that came from the peer or an error reads so only
    /// once every message read before it is queued to the delegate.
    virtual bool isConnected() const = 0;
};

}  // namespace ky
