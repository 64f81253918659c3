#pragma once
// PipeWireLoop: one connection to a PipeWire daemon with a thread of its own, the part every PipeWire
// stream of the demo programs needs: the library initialised, the thread loop, a context and the core,
// connected to the user's daemon or through a file descriptor a portal opened. Streams and listeners
// are made and destroyed with the loop locked (Lock) and must be gone before the loop is; events arrive
// on the loop's thread with the lock held. PodSpace is room for the few pods one call builds.

#include <pipewire/pipewire.h>
#include <spa/pod/builder.h>

#include <cstdint>
#include <memory>
#include <string>

namespace ky::demo {

class PipeWireLoop {
public:
    /// Starts the thread `threadName` and connects to the user's daemon, or through `remoteFd` (taken
    /// over) when it is not negative; nothing (and `error` set) when that fails.
    static std::unique_ptr<PipeWireLoop> connect(const char* threadName, int remoteFd, std::string& error);
    /// Leaves the daemon and stops the thread.
    ~PipeWireLoop();
    PipeWireLoop(const PipeWireLoop&) = delete;
    PipeWireLoop& operator=(const PipeWireLoop&) = delete;

    pw_thread_loop* loop() const { return loop_; }
    pw_core* core() const { return core_; }

    /// Holds the loop's lock for a scope; any thread but the loop's own.
    class Lock {
    public:
        explicit Lock(const PipeWireLoop& loop) : loop_(loop.loop_) { pw_thread_loop_lock(loop_); }
        ~Lock() { pw_thread_loop_unlock(loop_); }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        pw_thread_loop* loop_;
    };

private:
    PipeWireLoop() = default;

    pw_thread_loop* loop_ = nullptr;
    pw_context* context_ = nullptr;
    pw_core* core_ = nullptr;
};

struct PodSpace {
    PodSpace() { spa_pod_builder_init(&builder, bytes, sizeof bytes); }
    std::uint8_t bytes[1024];
    spa_pod_builder builder{};
};

}  // namespace ky::demo
