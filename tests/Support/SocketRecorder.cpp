/*
 * Turns each socket callback into an Event and appends it to a list under a mutex, so a test can
 * take copies from its own thread while callbacks go on. Callbacks pass through add(), which fills
 * in the queue and thread, runs the test's hook and only then stores the event.
 */
#include "Support/SocketRecorder.h"

#include "Support/Eventually.h"

namespace ky::test {

void SocketRecorder::add(Event event) {
    event.onQueue = queue_->isCurrent();
    event.thread = std::this_thread::get_id();
    // Called without the lock, so the hook may itself call events() on this recorder without
    // deadlocking on the mutex.
    if (during) during(event);
    // The hook has already seen the accepted socket; clearing it here drops the event's reference
    // before it is stored.
    if (!keepAccepted) event.accepted = nullptr;
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
}

void SocketRecorder::socketDidAcceptNewSocket(AsyncSocket& sock, const AsyncSocketPtr& newSocket) {
    add({Kind::Accept, &sock, newSocket, {}, 0, {}, {}, 0, false, {}});
}

void SocketRecorder::socketDidConnectToHost(AsyncSocket& sock, const std::string& host, std::uint16_t port) {
    add({Kind::Connect, &sock, nullptr, host, port, {}, {}, 0, false, {}});
}

void SocketRecorder::socketDidDisconnect(AsyncSocket& sock, const std::optional<Error>& error) {
    add({Kind::Disconnect, &sock, nullptr, {}, 0, error, {}, 0, false, {}});
}

void SocketRecorder::socketDidReadData(AsyncSocket& sock, const Data& data, std::int64_t tag) {
    add({Kind::Read, &sock, nullptr, {}, 0, {}, data, tag, false, {}});
}

void SocketRecorder::socketDidWriteData(AsyncSocket& sock, std::int64_t tag) {
    add({Kind::Write, &sock, nullptr, {}, 0, {}, {}, tag, false, {}});
}

void SocketRecorder::socketDidReadMessage(AsyncSocket& sock, const Value& message) {
    add({Kind::Message, &sock, nullptr, {}, 0, {}, {}, 0, false, {}, message});
}

std::vector<SocketRecorder::Event> SocketRecorder::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

std::vector<SocketRecorder::Event> SocketRecorder::events(Kind kind) const {
    std::lock_guard lock(mutex_);
    std::vector<Event> out;
    for (const Event& e : events_)
        if (e.kind == kind) out.push_back(e);
    return out;
}

bool SocketRecorder::waitFor(Kind kind, std::size_t n, std::chrono::milliseconds limit) const {
    // Each check takes and releases the lock inside events(), so callbacks can add events between
    // checks.
    return eventually([&] { return events(kind).size() >= n; }, limit);
}

}  // namespace ky::test
