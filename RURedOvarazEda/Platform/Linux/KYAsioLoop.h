#pragma once
// ky::AsioLoop: the process's one asio thread, on which every AsioSocket does its socket work. The loop
// is never destroyed, since sockets may still be closed by other statics' destructors; it stops at exit,
// before asio's own statics go, and from then on work meant for it runs on the caller's thread, there
// being no other left to race with. A handler that throws is logged and dropped, and the loop goes on with
// the next (ky::runAtBoundary); what work given to runSync throws is rethrown to its caller. Any thread.

#include <functional>
#include <memory>

namespace asio {
class io_context;
}

namespace ky {

class AsioLoop {
public:
    static AsioLoop& shared();
    asio::io_context& context();
    /// True on the asio thread.
    bool isCurrent() const;
    /// Queues `work` for the asio thread and returns at once; once the loop has stopped, runs it inline.
    void post(std::function<void()> work);
    /// Runs `work` on the asio thread and waits for it; inline when already there, or once stopped.
    void runSync(const std::function<void()>& work);

    struct State;

private:
    AsioLoop();
    void stop();
    std::unique_ptr<State> state_;
};

}  // namespace ky
