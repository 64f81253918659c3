/*
 * Plays the socket's part from memory: the test changes the state through the simulate calls, and
 * the delegate gets the matching callbacks. Reads queue up in order until deliver() matches them
 * against the bytes given to feed(), while a write is recorded at once and completes now or when
 * the pending connection comes up. Callbacks pass through one helper that returns only after the
 * delegate has run, so what the delegate did is visible as soon as the driving call returns. State
 * is changed before the callback, which lets the delegate call back into the socket.
 */
#include "Support/ScriptedSocket.h"

#include <future>
#include <utility>

#include "Support/ManualSerialQueue.h"

namespace ky::test {

ScriptedSocket::ScriptedSocket(std::weak_ptr<AsyncSocketDelegate> delegate, SerialQueuePtr delegateQueue)
    : delegate_(std::move(delegate)), queue_(std::move(delegateQueue)) {}

// Waits for the callback, so the script stays in step. A real queue runs it on its own thread, never the
// caller's, as a real socket's callbacks are (sync would lend an idle queue to the caller); a manual
// queue, or a call from the queue itself, runs it at once.
template <typename F>
void ScriptedSocket::callDelegate(F&& f) {
    // Keeps the socket alive through the callback, in which the delegate may drop its last
    // reference; it also means the socket has to be owned by a shared_ptr.
    auto self = shared_from_this();
    auto call = [&] {
        if (auto d = delegate_.lock()) f(*d);
    };
    if (queue_->isCurrent() || dynamic_cast<ManualSerialQueue*>(queue_.get())) return queue_->sync(call);
    std::promise<void> done;
    // The closure borrows this call's locals, which stay in scope because the call blocks below
    // until the promise is set.
    queue_->async([&] {
        call();
        done.set_value();
    });
    done.get_future().wait();
}

bool ScriptedSocket::acceptOnLoopback(std::uint16_t port, Error* error) {
    if (failNextListen) {
        if (error) *error = *failNextListen;
        failNextListen.reset();
        return false;
    }
    listenPort = port ? port : systemChosenPort;
    state = State::Listening;
    return true;
}

bool ScriptedSocket::connectToHost(const std::string& host, std::uint16_t port, Error* error) {
    if (failNextConnect || host.empty()) {
        if (error)
            *error =
                failNextConnect ? *failNextConnect : Error::withDescription("ScriptedSocket", 1, "no host");
        failNextConnect.reset();
        return false;
    }
    connectedHost = host;
    connectedPort = port;
    state = State::Connecting;
    return true;
}

bool ScriptedSocket::requireSameUserPeer() {
    if (state != State::Idle) return false;
    peerChecked = true;
    return true;
}

void ScriptedSocket::queueRead(Read read) {
    // The framing is fixed when the read is queued, so a later setFraming() leaves reads already
    // waiting as they were.
    read.framing = framing_;
    pendingReads.push_back(std::move(read));
}

void ScriptedSocket::readDataToData(const Data& terminator, double timeout, std::int64_t tag) {
    if (terminator.empty()) return;
    queueRead({Read::Kind::ToData, terminator, 0, timeout, tag});
}

void ScriptedSocket::readDataToData(const Data& terminator, double timeout, std::size_t maxLength,
                                    std::int64_t tag) {
    if (terminator.empty()) return;
    queueRead({Read::Kind::ToData, terminator, 0, timeout, tag, maxLength});
}

void ScriptedSocket::readDataToLength(std::size_t length, double timeout, std::int64_t tag) {
    if (length == 0) {
        ++refusedZeroLengthReads;
        return;
    }
    queueRead({Read::Kind::ToLength, Data(), length, timeout, tag});
}

void ScriptedSocket::readData(double timeout, std::int64_t tag) {
    queueRead({Read::Kind::Available, Data(), 0, timeout, tag});
}

bool ScriptedSocket::setFraming(std::shared_ptr<AsyncSocketFraming> framing) {
    framing_ = std::move(framing);
    return true;
}

void ScriptedSocket::writeData(const Data& head, const Data& payload, double timeout, std::int64_t tag) {
    if (head.empty() && payload.empty()) return;
    if (state != State::Connecting && state != State::Connected) return;
    std::string bytes(head.view());
    bytes += payload.view();
    writes.push_back({std::move(bytes), payload, timeout, tag});
    // A write issued while connecting completes once the connection is up.
    if (state == State::Connecting)
        writesAwaitingConnect_.push_back(tag);
    else
        completeWrite(tag);
}

void ScriptedSocket::completeWrite(std::int64_t tag) {
    // Counted whether or not the delegate is told, so writesCompleted() holds in both modes.
    ++writesOut_;
    if (!writesOnlyCounted_) callDelegate([&](AsyncSocketDelegate& d) { d.socketDidWriteData(*this, tag); });
}

void ScriptedSocket::disconnect() {
    ++disconnectCalls;
    // Only a listening, connecting or connected socket reports the disconnect, so a repeated call,
    // even from inside the callback, is counted but stays silent.
    bool wasOpen = state != State::Idle && state != State::Disconnected;
    state = State::Disconnected;
    pendingReads.clear();
    writesAwaitingConnect_.clear();
    if (wasOpen) callDelegate([&](AsyncSocketDelegate& d) { d.socketDidDisconnect(*this, std::nullopt); });
}

std::string ScriptedSocket::localHost() const {
    return state == State::Listening || state == State::Connected ? "127.0.0.1" : "";
}

std::uint16_t ScriptedSocket::localPort() const {
    return state == State::Listening ? listenPort : 0;
}

void ScriptedSocket::feed(std::string_view bytes) {
    buffered_ += bytes;
}

std::size_t ScriptedSocket::deliver(std::size_t maxChunk) {
    std::size_t completed = 0;
    while (!pendingReads.empty() && !buffered_.empty() && state != State::Disconnected) {
        const Read read = pendingReads.front();
        std::size_t take = 0;
        switch (read.kind) {
            case Read::Kind::ToData: {
                auto at = buffered_.find(read.terminator.view());
                std::size_t end = at == std::string::npos ? at : at + read.terminator.size();
                // With a bound of 8 and the terminator "\r\n", "abcdef\r\n" ends at 8 and is taken
                // whole; "abcdefg\r\n" would end at 9, so the first 8 bytes are handed over,
                // cutting through the terminator. With no match and fewer than 8 bytes, the read
                // waits for more.
                if (read.maxLength && (end == std::string::npos || end > read.maxLength)) {
                    if (buffered_.size() < read.maxLength) return completed;
                    take = read.maxLength;  // no terminator within the bound
                } else {
                    if (end == std::string::npos) return completed;
                    take = end;
                }
                break;
            }
            case Read::Kind::ToLength:
                if (buffered_.size() < read.length) return completed;
                take = read.length;
                break;
            case Read::Kind::Available:
                take = maxChunk ? std::min(maxChunk, buffered_.size()) : buffered_.size();
                break;
        }
        // The read and its bytes are removed before the callback, so reads the delegate queues
        // from inside it meet only what is left; read is a copy for that reason.
        pendingReads.pop_front();
        Data data = Data::copy(buffered_.data(), take);
        buffered_.erase(0, take);
        ++completed;
        if (!read.framing) {
            callDelegate([&](AsyncSocketDelegate& d) { d.socketDidReadData(*this, data, read.tag); });
            continue;
        }
        // The reads the framing queues are served only once the delegate has taken its message.
        if (std::optional<Value> message = read.framing->didReadData(*this, data, read.tag))
            callDelegate([&](AsyncSocketDelegate& d) { d.socketDidReadMessage(*this, *message); });
    }
    return completed;
}

std::shared_ptr<ScriptedSocket> ScriptedSocket::simulateAccept() {
    auto accepted = std::make_shared<ScriptedSocket>(delegate_, queue_);
    accepted->state = State::Connected;
    callDelegate([&](AsyncSocketDelegate& d) { d.socketDidAcceptNewSocket(*this, accepted); });
    return accepted;
}

void ScriptedSocket::simulateConnected() {
    // An unknown peer, an empty peerUid, compares unequal to any uid and is refused like another
    // user's; without requireSameUserPeer() the owner is not looked at.
    if (peerChecked && peerUid != ::geteuid()) return simulateDisconnect(peerCheckError(peerUid));
    state = State::Connected;
    callDelegate(
        [&](AsyncSocketDelegate& d) { d.socketDidConnectToHost(*this, connectedHost, connectedPort); });
    // Runs after the connect callback: a delegate that disconnects there has cleared the list, so
    // no waiting write completes. Emptying it first keeps the loop on its own copy should a
    // callback change the list.
    for (std::int64_t tag : std::exchange(writesAwaitingConnect_, {})) completeWrite(tag);
}

void ScriptedSocket::simulateDisconnect(std::optional<Error> error) {
    // Reports from any state, unlike disconnect(), and leaves disconnectCalls alone.
    state = State::Disconnected;
    pendingReads.clear();
    writesAwaitingConnect_.clear();
    callDelegate([&](AsyncSocketDelegate& d) { d.socketDidDisconnect(*this, error); });
}

Platform::SocketMaker ScriptedSocketFactory::maker() {
    // The maker holds a plain pointer to the factory, which has to outlive it.
    return [this](std::weak_ptr<AsyncSocketDelegate> delegate, SerialQueuePtr queue) -> AsyncSocketPtr {
        auto socket = std::make_shared<ScriptedSocket>(std::move(delegate), std::move(queue));
        made.push_back(socket);
        return socket;
    };
}

}  // namespace ky::test
