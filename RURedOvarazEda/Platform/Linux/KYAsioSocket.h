#pragma once
// ky::AsioSocket: the asynchronous TCP socket on asio. Operations may be called from any thread; the
// sockets of a process share one asio thread, and every delegate callback is queued on the socket's
// delegate queue (for an accepted connection, its listener's), one at a time, never on the caller's
// thread. The delegate is held weakly: once it is gone, nobody is called. A socket whose last reference
// is gone closes at once and calls nobody; but a disconnect callback, once queued, holds its (closed)
// socket until it has run, so an owner may disconnect and let go of the socket straight away.
//
// Reads go through a buffer filled a chunk at a time; a large exact-length read is received straight
// into the payload's own bytes. While connected, the socket keeps reading ahead a little even with no
// read queued, so that it notices the peer's closing. Writes go out with one gather write each, head and
// payload as they are. A read or write with a timeout of zero or more seconds that has not completed
// in that time closes the socket with an error; a negative timeout means none. A socket is used once:
// it listens or connects from its first state only, and after it closes it stays closed.

#include <memory>

#include "Platform/KYAsyncSocket.h"

namespace ky {

class AsioSocket final : public AsyncSocket {
public:
    /// A socket that has not listened or connected yet.
    static std::shared_ptr<AsioSocket> make(std::weak_ptr<AsyncSocketDelegate> delegate,
                                            SerialQueuePtr delegateQueue);
    /// Closes the socket at once, without a disconnect callback (there is no socket left to name); the
    /// accept, connect, read and write callbacks still queued for it are skipped.
    ~AsioSocket() override;

    /// False with `error` when the socket was used already or the port cannot be had.
    bool acceptOnLoopback(std::uint16_t port, Error* error) override;
    /// False with `error` for an empty host or a used socket. Host names are resolved as well.
    bool connectToHost(const std::string& host, std::uint16_t port, Error* error) override;
    /// Reads, like writes, are queued only while connecting or connected. A terminator not found within
    /// the first 16 MiB closes the socket with an error; an empty terminator is refused.
    void readDataToData(const Data& terminator, double timeout, std::int64_t tag) override;
    /// Within its bound the terminator search never reaches the 16 MiB limit.
    void readDataToData(const Data& terminator, double timeout, std::size_t maxLength,
                        std::int64_t tag) override;
    void readDataToLength(std::size_t length, double timeout, std::int64_t tag) override;
    void readData(double timeout, std::int64_t tag) override;
    void writeData(const Data& head, const Data& payload, double timeout, std::int64_t tag) override;
    /// Closes at once (on return the port is free again); socketDidDisconnect follows with no error,
    /// unless the socket never listened or connected, also when the socket is let go of right after.
    /// Pending reads and writes are dropped.
    void disconnect() override;
    std::string localHost() const override;
    std::uint16_t localPort() const override;
    bool isConnected() const override;

    struct Core;

private:
    explicit AsioSocket(std::shared_ptr<Core> core) : core_(std::move(core)) {}
    static std::shared_ptr<AsioSocket> wrap(const std::shared_ptr<Core>& core);
    std::shared_ptr<Core> core_;
};

}  // namespace ky
