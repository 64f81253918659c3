/*
 * Runs one io_context on one thread and lets other threads hand it closures. The constructor
 * starts the thread, sockets do their work through context(), and post() and runSync() choose
 * between queueing and running inline. That choice rests on the thread's id and the stopped flag,
 * which stop() sets last.
 */
#include "RURedOvarazEda/Platform/Linux/KYAsioLoop.h"

#include "RURedOvarazEda/Platform/Linux/KYAsio.h"
#include "RURedOvarazEda/Platform/Linux/KYRunAndWait.h"
#include "RURedOvarazEda/Platform/Linux/KYThreadBoundary.h"

#include <pthread.h>

#include <atomic>
#include <thread>

namespace ky {

struct AsioLoop::State {
    asio::io_context context{1};
    // Keeps run() from returning while no handler is pending; without it the thread would end
    // before the first socket posts anything.
    asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(context);
    std::thread thread;
    // A copy, since join() resets the id that the thread object itself reports.
    std::thread::id threadId;
    std::atomic<bool> stopped{false};
};

namespace {

struct StopAtExit {
    void (*stop)();
    ~StopAtExit() { stop(); }
};

}  // namespace

AsioLoop& AsioLoop::shared() {
    static AsioLoop* loop = [] {
        // Made before the loop, asio's error categories are destroyed after it has stopped.
        (void)asio::system_category();
        (void)asio::error::get_misc_category();
        (void)asio::error::get_netdb_category();
        (void)asio::error::get_addrinfo_category();
        return new AsioLoop;
    }();
    static StopAtExit stopAtExit{[] { loop->stop(); }};
    return *loop;
}

AsioLoop::AsioLoop() : state_(std::make_unique<State>()) {
    state_->thread = std::thread([state = state_.get()] {
        pthread_setname_np(pthread_self(), "ky.asio");
        // run() goes on after a handler that threw, with the next one.
        while (!runAtBoundary("ky.asio", [state] { state->context.run(); })) {
        }
    });
    state_->threadId = state_->thread.get_id();
}

void AsioLoop::stop() {
    state_->guard.reset();
    state_->context.stop();
    if (isCurrent()) return;  // exit called from a handler: the thread ends with the process
    state_->thread.join();
    // Set only after the join, so that work run inline from then on cannot overlap a handler still
    // finishing on the asio thread.
    state_->stopped = true;
}

asio::io_context& AsioLoop::context() {
    return state_->context;
}

bool AsioLoop::isCurrent() const {
    return std::this_thread::get_id() == state_->threadId;
}

void AsioLoop::post(std::function<void()> work) {
    if (state_->stopped.load()) return work();
    asio::post(state_->context, std::move(work));
}

void AsioLoop::runSync(const std::function<void()>& work) {
    // Queueing from the asio thread itself would wait for a closure that only this thread could
    // run.
    if (isCurrent() || state_->stopped.load()) return work();
    runAndWait([this](std::function<void()> closure) { asio::post(state_->context, std::move(closure)); },
               work);
}

}  // namespace ky
