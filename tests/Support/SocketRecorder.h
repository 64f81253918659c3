#pragma once
// A socket delegate for tests that records every callback, with whether it ran on the delegate queue,
// and can run a test's action inside a callback. Thread-safe.

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "RURedOvarazEda/Platform/KYAsyncSocket.h"
#include "Support/Eventually.h"

namespace ky::test {

class SocketRecorder : public AsyncSocketDelegate {
public:
    struct Event {
        enum class Kind { Accept, Connect, Disconnect, Read, Write, Message } kind;
        AsyncSocket* socket = nullptr;
        AsyncSocketPtr accepted;
        std::string host;
        std::uint16_t port = 0;
        std::optional<Error> error;
        Data data;
        std::int64_t tag = 0;
        bool onQueue = false;  // ran inside a closure of the delegate queue
        std::thread::id thread;
        Value message = Value();  // a framed message's
    };
    using Kind = Event::Kind;

    /// `queue` is the delegate queue the sockets are given, to check where callbacks run.
    explicit SocketRecorder(SerialQueuePtr queue) : queue_(std::move(queue)) {}

    void socketDidAcceptNewSocket(AsyncSocket& sock, const AsyncSocketPtr& newSocket) override;
    void socketDidConnectToHost(AsyncSocket& sock, const std::string& host, std::uint16_t port) override;
    void socketDidDisconnect(AsyncSocket& sock, const std::optional<Error>& error) override;
    void socketDidReadData(AsyncSocket& sock, const Data& data, std::int64_t tag) override;
    void socketDidWriteData(AsyncSocket& sock, std::int64_t tag) override;
    void socketDidReadMessage(AsyncSocket& sock, const Value& message) override;

    std::vector<Event> events() const;
    std::vector<Event> events(Kind kind) const;
    /// Waits up to `limit` for at least `n` events of `kind`.
    bool waitFor(Kind kind, std::size_t n = 1, std::chrono::milliseconds limit = kPatience) const;
    /// Lets every callback queued so far run (a closure through the delegate queue).
    void settle() const {
        queue_->sync([] {});
    }

    /// Runs inside the callback before the event is recorded, so waiting for the event waits for it too.
    std::function<void(const Event& event)> during;
    /// Whether accept events keep the accepted connection (as a host holds it); without, the connection
    /// has no owner once the callback returns.
    std::atomic<bool> keepAccepted{true};

private:
    void add(Event event);

    SerialQueuePtr queue_;
    mutable std::mutex mutex_;
    std::vector<Event> events_;
};

}  // namespace ky::test
