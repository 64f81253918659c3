#include "RURedOvarazEda/Platform/Linux/KYThreadSerialQueue.h"

#include "RURedOvarazEda/Core/KYConditionVariable.h"
#include "RURedOvarazEda/Core/KYMutex.h"
#include "RURedOvarazEda/Platform/Linux/KYRunAndWait.h"
#include "RURedOvarazEda/Platform/Linux/KYThreadBoundary.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <thread>
#include <utility>

namespace ky {

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kLongestDelay = 1e9;  // seconds; a longer one would overflow the clock

}  // namespace

struct ThreadSerialQueue::State {
    using Delayed = std::multimap<Clock::time_point, std::function<void()>>;

    std::string label;
    Mutex mutex;
    ConditionVariable wake;
    std::deque<std::function<void()>> work KY_GUARDED_BY(mutex);
    // By deadline; a multimap keeps those with equal deadlines in the order queued.
    Delayed delayed KY_GUARDED_BY(mutex);
    bool stopping KY_GUARDED_BY(mutex) = false;
    bool running KY_GUARDED_BY(mutex) = false;  // the queue's thread runs a closure
    bool lent KY_GUARDED_BY(mutex) = false;     // another thread runs one (see Lending)
    std::thread thread;

    // Moves the delayed closures due by `now` behind the queued ones, earliest first.
    void admitDue(Clock::time_point now) KY_REQUIRES(mutex) {
        auto end = delayed.upper_bound(now);
        for (auto it = delayed.begin(); it != end; ++it) work.push_back(std::move(it->second));
        delayed.erase(delayed.begin(), end);
    }

    // Lends the queue when it is idle: nothing running, queued or due. (Kept out of Lending's constructor
    // and destructor, which the analysis does not check.)
    bool lendIfIdle() {
        MutexLock lock(mutex);
        if (running || lent || stopping || !work.empty()) return false;
        if (!delayed.empty() && delayed.begin()->first <= Clock::now()) return false;
        lent = true;
        return true;
    }

    void giveBack() {
        bool queued = false;
        {
            MutexLock lock(mutex);
            lent = false;
            queued = !work.empty() || stopping;
        }
        // The thread waits already for the next deadline, if any: only queued work or an end wakes it.
        if (queued) wake.notifyOne();
    }

    // Ends the queue once what is due has run; returns what was still delayed, to be released outside
    // the lock (what they captured may queue work as it goes).
    Delayed stop() {
        Delayed dropped;
        {
            MutexLock lock(mutex);
            stopping = true;
            admitDue(Clock::now());
            dropped.swap(delayed);
        }
        wake.notifyOne();
        return dropped;
    }
};

namespace {

thread_local const ThreadSerialQueue::State* t_current = nullptr;

void runLoop(const std::shared_ptr<ThreadSerialQueue::State>& state) {
    t_current = state.get();
    // Thread names are limited to 15 bytes; the label's tail is the telling part.
    std::string name =
        state->label.size() > 15 ? state->label.substr(state->label.size() - 15) : state->label;
    pthread_setname_np(pthread_self(), name.c_str());
    MutexLock lock(state->mutex);
    for (;;) {
        state->admitDue(Clock::now());
        // While lent, the queue's closures wait; the lending's end wakes the thread when any are queued.
        if (state->work.empty() || state->lent) {
            if (state->stopping && !state->lent)
                break;  // drained; what was still delayed went with the queue
            if (state->delayed.empty()) {
                state->wake.wait(state->mutex);
                continue;
            }
            // A copy: the wait lets go of the lock, and the queue's end may free the closure's node.
            const Clock::time_point deadline = state->delayed.begin()->first;
            state->wake.waitUntil(state->mutex, deadline);
            continue;
        }
        auto next = std::move(state->work.front());
        state->work.pop_front();
        state->running = true;
        {
            MutexUnlock unlocked(state->mutex);
            runAtBoundary(state->label, next);
            next = nullptr;  // release what the closure captured before taking the lock again
        }
        state->running = false;
    }
}

// The queue lent to the calling thread for one closure, if it is idle; given back when this goes (also
// when the closure throws). Holds the state, so a queue dropped by that closure ends only afterwards.
class Lending {
public:
    explicit Lending(const std::shared_ptr<ThreadSerialQueue::State>& state) {
        if (!state->lendIfIdle()) return;
        state_ = state;
        was_ = std::exchange(t_current, state.get());
    }
    ~Lending() {
        if (!state_) return;
        t_current = was_;
        state_->giveBack();
    }
    Lending(const Lending&) = delete;
    Lending& operator=(const Lending&) = delete;
    explicit operator bool() const { return state_ != nullptr; }

private:
    std::shared_ptr<ThreadSerialQueue::State> state_;
    const ThreadSerialQueue::State* was_ = nullptr;
};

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
    state_->stop();  // what was still delayed goes as this statement ends, outside the lock
    if (isCurrent())
        state_->thread.detach();
    else
        state_->thread.join();
}

void ThreadSerialQueue::async(std::function<void()> work) {
    if (!work) return;
    {
        MutexLock lock(state_->mutex);
        state_->work.push_back(std::move(work));
    }
    state_->wake.notifyOne();
}

void ThreadSerialQueue::asyncAfter(double seconds, std::function<void()> work) {
    if (!(seconds > 0)) return async(std::move(work));
    if (!work) return;
    auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(std::min(seconds, kLongestDelay)));
    {
        MutexLock lock(state_->mutex);
        state_->delayed.emplace(deadline, std::move(work));
    }
    // The thread may be waiting for a later deadline.
    state_->wake.notifyOne();
}

void ThreadSerialQueue::sync(const std::function<void()>& work) {
    if (!work) return;
    if (isCurrent()) {
        work();
        return;
    }
    if (Lending lent{state_}) {
        work();  // what it throws is the caller's, as it would be from the queue's thread
        return;
    }
    runAndWait([this](std::function<void()> closure) { async(std::move(closure)); }, work);
}

bool ThreadSerialQueue::runIfIdle(const std::function<void()>& work) {
    if (!work) return false;
    Lending lent{state_};
    if (!lent) return false;
    runAtBoundary(state_->label, work);
    return true;
}

bool ThreadSerialQueue::isCurrent() const {
    return t_current == state_.get();
}

const std::string& ThreadSerialQueue::label() const {
    return state_->label;
}

}  // namespace ky
