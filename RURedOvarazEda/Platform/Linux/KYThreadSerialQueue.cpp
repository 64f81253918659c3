#include "Platform/Linux/KYThreadSerialQueue.h"

#include "Platform/Linux/KYRunAndWait.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace ky {

struct ThreadSerialQueue::State {
    std::string label;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> work;
    std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> delayed;
    bool stopping = false;
    std::thread thread;
};

namespace {

thread_local const ThreadSerialQueue::State* t_current = nullptr;

void runLoop(const std::shared_ptr<ThreadSerialQueue::State>& state) {
    t_current = state.get();
    // Thread names are limited to 15 bytes; the label's tail is the telling part.
    std::string name =
        state->label.size() > 15 ? state->label.substr(state->label.size() - 15) : state->label;
    pthread_setname_np(pthread_self(), name.c_str());
    std::unique_lock lock(state->mutex);
    for (;;) {
        auto due = [&] {
            return !state->delayed.empty() &&
                   state->delayed.begin()->first <= std::chrono::steady_clock::now();
        };
        while (!state->stopping && state->work.empty() && !due()) {
            if (state->delayed.empty())
                state->wake.wait(lock);
            else
                state->wake.wait_until(lock, state->delayed.begin()->first);
        }
        if (state->work.empty() && due() && !state->stopping) {
            state->work.push_back(std::move(state->delayed.begin()->second));
            state->delayed.erase(state->delayed.begin());
        }
        if (state->work.empty()) break;  // stopping and drained
        auto next = std::move(state->work.front());
        state->work.pop_front();
        lock.unlock();
        next();
        next = nullptr;  // release what the closure captured before taking the lock again
        lock.lock();
    }
}

}  // namespace

std::shared_ptr<ThreadSerialQueue> ThreadSerialQueue::make(const std::string& label) {
    auto state = std::make_shared<State>();
    state->label = label;
    // The thread keeps the state alive, so it can outlive a queue dropped from its own closure.
    state->thread = std::thread([state] { runLoop(state); });
    return std::shared_ptr<ThreadSerialQueue>(new ThreadSerialQueue(std::move(state)));
}

ThreadSerialQueue::ThreadSerialQueue(std::shared_ptr<State> state) : state_(std::move(state)) {}

ThreadSerialQueue::~ThreadSerialQueue() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    state_->wake.notify_one();
    if (isCurrent())
        state_->thread.detach();
    else
        state_->thread.join();
}

void ThreadSerialQueue::async(std::function<void()> work) {
    if (!work) return;
    {
        std::lock_guard lock(state_->mutex);
        state_->work.push_back(std::move(work));
    }
    state_->wake.notify_one();
}

void ThreadSerialQueue::asyncAfter(double seconds, std::function<void()> work) {
    if (!work) return;
    const auto at =
        std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                               std::chrono::duration<double>(std::max(seconds, 0.0)));
    {
        std::lock_guard lock(state_->mutex);
        state_->delayed.emplace(at, std::move(work));
    }
    state_->wake.notify_one();
}

void ThreadSerialQueue::sync(const std::function<void()>& work) {
    if (!work) return;
    if (isCurrent()) {
        work();
        return;
    }
    runAndWait([this](std::function<void()> closure) { async(std::move(closure)); }, work);
}

bool ThreadSerialQueue::isCurrent() const {
    return t_current == state_.get();
}

const std::string& ThreadSerialQueue::label() const {
    return state_->label;
}

}  // namespace ky
