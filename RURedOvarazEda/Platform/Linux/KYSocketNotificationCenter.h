#pragma once
// ky::SocketNotificationCenter: the Darwin notification center for the processes of one user. Any
// thread; callbacks run on the center's notification thread, in the order each process posted.
//
// Each process that observes owns one endpoint, a listening Unix sequenced-packet socket
// <runtime folder>/notify/<pid>-<random>.sock (the folders 0700, so no other user can post or listen).
// A post sends the name, as one packet, over a connection to every endpoint in that folder, its own
// process's included; connections are kept for later posts, and one process's posts travel in order.
// Sends never wait: a packet that does not fit because the observer is slow or stopped is dropped, as
// is a post to an endpoint whose queue of connections is full. An endpoint that refuses connections
// belongs to a process that died without removing it, and the poster that finds it removes it.
// An endpoint's reader thread hands each name to the notification thread, which calls the observers.
//
// The folders may be removed while processes run (rm -rf on the runtime folder). Within a second each
// endpoint notices its file is gone, makes the folders again and binds a fresh socket under the same
// file name (logged once); the connections it had accepted keep delivering. A post also goes over every
// connection its process holds, listed in the folder or not, so posts made meanwhile still arrive; with
// one connection per file name, none arrives twice. A poster that found the notify folder once makes
// it again when it is missing.

#include <memory>
#include <string>

#include "RURedOvarazEda/Platform/KYNotificationCenter.h"

namespace ky {

class SocketNotificationCenter final : public NotificationCenter {
public:
    /// Endpoints live under `runtimeFolder` (see UserRuntimeFolder), made on the first observation.
    explicit SocketNotificationCenter(std::string runtimeFolder);
    /// Removes this process's endpoint; once it returns no callback runs (unless it runs inside one).
    ~SocketNotificationCenter() override;
    SocketNotificationCenter(const SocketNotificationCenter&) = delete;
    SocketNotificationCenter& operator=(const SocketNotificationCenter&) = delete;

    /// The first observation makes this process's endpoint; a null callback is ignored.
    void addObserver(void* observer, NotificationCallback callback, const std::string& name) override;
    void removeObserver(void* observer, const std::string& name) override;
    void removeEveryObserver(void* observer) override;
    /// Names of 1 to 1024 bytes; others are logged and not posted.
    void postNotification(const std::string& name) override;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace ky
